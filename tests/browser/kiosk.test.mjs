// The kiosk page in Chromium at 1080 x 1920 with a fake camera, against the
// real web administration and the fake style service; every timer of the
// page runs on the paused page clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  HOSTILE, formParts, openKiosk, pendingJobs, pictureSize, postCapture, reply, startKiosk, until,
} from './kiosk_harness.mjs';

const text = (page, selector) => page.locator(selector).innerText();
const chips = (page, selector) => page.locator(`${selector} .chip`).allInnerTexts();
const after = (requests, from, suffix) => requests.slice(from).filter((r) => new URL(r.url()).pathname === suffix);

// The shutter with the countdown on: 2, 1, the camera, then the capture.
async function shootWithCountdown(page) {
  await page.click('#shutter');
  assert.equal(await text(page, '#countdown'), '2');
  await page.clock.runFor(1000);
  assert.equal(await text(page, '#countdown'), '1');
  await page.clock.runFor(1000);
  assert.equal(await text(page, '#countdown'), '📸');
  await page.clock.runFor(299);
  assert.equal(await page.locator('#countdown').isVisible(), true);
  await page.clock.runFor(1);
  assert.equal(await page.locator('#countdown').isVisible(), false);
}

test('fast flow: the photo goes up with the first style in fast mode, the number card with and without the session QR lands in pending', async (t) => {
  const kiosk = await startKiosk(t, { labels: ['0603-007', '0603-008'] });
  const { page, shot, save, requests } = await openKiosk(t, kiosk);
  assert.equal(await page.title(), 'LumiVista AI 캐리커처');
  assert.equal(await text(page, '#countdownBtn'), '⏱');
  await shot('live');

  await shootWithCountdown(page);
  await page.locator('#fastActions.show').waitFor();
  assert.equal(await page.locator('#still').isVisible(), true);
  assert.equal(await page.locator('#shutter').isVisible(), false);
  assert.equal(await page.locator('#queueArea').isVisible(), false);
  await shot('fast-still');

  const captured = page.waitForResponse((r) => r.url().endsWith('/api/kiosk/capture'));
  await page.click('#printBtn');
  const answer = await captured;
  const form = formParts(answer.request());
  assert.equal(form.image.filename, 'capture.jpg');
  assert.equal(form.image.type, 'image/jpeg');
  assert.deepEqual(pictureSize(form.image.bytes), { width: 1024, height: 1024 });
  assert.deepEqual(Object.keys(form).sort(), ['image', 'mode', 'style_id', 'style_name']);
  assert.equal(form.style_id.text, 'cartoon');
  assert.equal(form.style_name.text, '만화');
  assert.equal(form.mode.text, 'fast');
  const first = await answer.json();
  assert.equal(first.ok, true);
  assert.equal(first.ticket_label, '0603-007');
  assert.ok(first.session_url);

  await page.locator('#toast.show').waitFor();
  // One photo, one ticket: a second tap on the printed photo does nothing.
  assert.equal(await page.locator('#printBtn').isDisabled(), true);
  await page.locator('#printBtn').click({ force: true });
  assert.equal(await text(page, '#toastTitle'), '대기번호 0603-007');
  assert.equal(await text(page, '#toastSub'), '곧 시작됩니다 · 다음 분 촬영하세요');
  // The card waits 150 ms for its QR code to be drawn.
  const card = page.waitForRequest((r) => r.url().endsWith('/api/kiosk/ticket'));
  await page.clock.runFor(150);
  const cardForm = formParts(await card);
  assert.equal(cardForm.image.filename, 'ticket.png');
  assert.deepEqual(pictureSize(cardForm.image.bytes), { width: 384, height: 560 });
  // The local number: the label 0603-007 would read as no number at all.
  assert.equal(cardForm.ticket_num.text, String(first.ticket));
  save('card-with-qr.png', cardForm.image.bytes);
  await shot('fast-toast');
  const job = await until(() => pendingJobs(kiosk.dataDir).find((j) => j.job_id.startsWith(`kiosk-ticket-${first.ticket}-`)),
    'the number card in pending');
  assert.equal(job.paper_type, 'narrow');

  // 4 s after the print request the live view is back.
  await page.clock.runFor(3849);
  assert.equal(await page.locator('#still').isVisible(), true);
  await page.clock.runFor(1);
  assert.equal(await page.locator('#still').isVisible(), false);
  assert.equal(await page.locator('#toast.show').count(), 0);
  assert.equal(await page.locator('#shutter').isVisible(), true);

  // A chosen style: the chosen set is sent, and the capture carries the image only.
  const saved = page.waitForRequest((r) => r.url().endsWith('/api/kiosk/styles-config') && r.method() === 'POST');
  await page.click('.scard[data-style="watercolor"]');
  assert.deepEqual(JSON.parse((await saved).postData()), [
    { style_id: 'watercolor', style_name: '수채화', enabled: true, print_options: [], thumbnail_url: '' },
  ]);
  assert.equal(await text(page, '#countSelected'), '1');
  assert.equal(await text(page, '#countUnselected'), '3');
  await page.click('.tab[data-tab="selected"]');
  assert.deepEqual(await page.locator('#styleGrid .scard').evaluateAll((cards) => cards.map((c) => c.dataset.style)), ['watercolor']);

  // Without a session address the card takes its short form.
  await page.route('**/api/kiosk/capture', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    delete body.session_url;
    await route.fulfill({ response: res, json: body });
  });
  await page.click('#countdownBtn');
  assert.equal(await text(page, '#countdownBtn'), '⚡ 즉시 촬영');
  await page.click('#shutter');
  await page.locator('#fastActions.show').waitFor();
  const seen = requests.length;
  const second = page.waitForResponse((r) => r.url().endsWith('/api/kiosk/capture'));
  const shortCard = page.waitForRequest((r) => r.url().endsWith('/api/kiosk/ticket'));
  await page.click('#printBtn');
  const secondAnswer = await second;
  assert.deepEqual(Object.keys(formParts(secondAnswer.request())), ['image']);
  const secondTicket = (await secondAnswer.json()).ticket;
  // No ticket between the two photos, and one capture request for each.
  assert.equal(secondTicket, first.ticket + 1);
  assert.equal(after(requests, 0, '/api/kiosk/capture').length, 2);
  const shortForm = formParts(await shortCard);
  assert.deepEqual(pictureSize(shortForm.image.bytes), { width: 384, height: 330 });
  assert.equal(shortForm.ticket_num.text, String(secondTicket));
  save('card-short.png', shortForm.image.bytes);
  assert.equal(after(requests, seen, '/api/kiosk/capture').length, 1);
  await until(() => pendingJobs(kiosk.dataDir).some((j) => j.job_id.startsWith(`kiosk-ticket-${secondTicket}-`)),
    'the short card in pending');
});

test('the event stream fills the chips and columns; a done ticket opens its result, which prints again', async (t) => {
  // The first ticket's label is markup, which must show as text.
  const kiosk = await startKiosk(t, { labels: [HOSTILE, null] });
  await kiosk.generate('bad', reply(200, { success: false }));
  await kiosk.generate('slow', reply(200, { success: false }, { delay_ms: 60_000 }));
  // The reprint whose connection is cut is reported by the browser.
  const { page, shot, requests, dialogs } = await openKiosk(t, kiosk, {
    allow: [(msg) => /\/api\/kiosk\/reprint$/.test(msg.location().url) && /ERR_CONNECTION_RESET/.test(msg.text())],
  });
  assert.deepEqual(await page.locator('#footerQueue').innerText(), '없음');
  assert.deepEqual(await chips(page, '#processingList'), []);
  assert.equal(await text(page, '#processingList'), '—');

  for (let i = 0; i < 10; i++) await postCapture(kiosk, 'cartoon');
  await postCapture(kiosk, 'bad');
  await postCapture(kiosk, 'slow');
  const labels = (from, to) => Array.from({ length: from - to + 1 },
    (_, i) => (from - i === 1 ? HOSTILE : String(from - i).padStart(3, '0')));
  await until(async () => (await chips(page, '#footerQueue')).join(' ') === [
    '⏳ 012', '❌ 011', ...labels(10, 1).map((l) => `✅ ${l}`),
  ].join(' '), 'every ticket at its end in the footer');
  assert.deepEqual(await chips(page, '#headerQueue'), labels(12, 8));
  assert.deepEqual(await chips(page, '#processingList'), ['012']);
  // The last nine done tickets, in the list's order.
  assert.deepEqual(await chips(page, '#doneList'), labels(9, 1));
  assert.equal(await page.locator('#doneList button.chip').count(), 9);
  assert.equal(await page.locator('#headerQueue .chip.failed').innerText(), '011');
  await shot('live-with-queue');

  await page.click('#doneList .chip[data-ticket="1"]');
  await page.locator('#resultOverlay.show').waitFor();
  assert.equal(await text(page, '#resultTitle'), `대기번호 ${HOSTILE} 결과`);
  assert.equal(await page.locator('#resultTitle img, #doneList img, #footerQueue img').count(), 0);
  const imageUrl = await page.locator('#resultImage').getAttribute('src');
  assert.equal(imageUrl, `${kiosk.fakes.style}/results/cartoon.jpg`);
  await page.waitForFunction(() => document.getElementById('resultImage').naturalWidth > 0);
  await shot('result');

  // The button says it is sending until the server has answered.
  let answerReprint;
  const held = new Promise((resolve) => { answerReprint = resolve; });
  await page.route('**/api/kiosk/reprint', async (route) => { await held; await route.continue(); });
  const reprint = page.waitForRequest((r) => r.url().endsWith('/api/kiosk/reprint'));
  await page.click('#reprintBtn');
  assert.deepEqual(JSON.parse((await reprint).postData()), { image_url: imageUrl });
  assert.equal(await text(page, '#reprintBtn'), '인쇄 전송 중...');
  assert.equal(await page.locator('#reprintBtn').isDisabled(), true);
  answerReprint();
  await page.locator('#reprintBtn', { hasText: '인쇄 전송됨 ✓' }).waitFor();
  assert.equal(await page.locator('#reprintBtn').isDisabled(), true);
  await page.unroute('**/api/kiosk/reprint');
  await until(() => pendingJobs(kiosk.dataDir).some((j) => j.job_id.startsWith('kiosk-auto-0-large-')), 'the reprint in pending');
  await page.clock.runFor(1199);
  assert.equal(await page.locator('#resultOverlay').isVisible(), true);
  await page.clock.runFor(1);
  assert.equal(await page.locator('#resultOverlay').isVisible(), false);

  // A reprint the server refuses (an address it does not print from) or that
  // does not get through: the error in red, which stays until "닫기" or 10 s.
  const error = page.locator('#reprintError');
  const refusals = [
    ['refused', (route) => route.continue({ postData: JSON.stringify({ image_url: 'http://127.0.0.1:9/elsewhere.jpg' }) }),
      '허용되지 않는 이미지 주소'],
    ['failed', (route) => route.abort('connectionreset'), '인쇄 실패'],
  ];
  for (const [name, answer, shown] of refusals) {
    await page.route('**/api/kiosk/reprint', answer);
    await page.click('#doneList .chip[data-ticket="2"]');
    await page.click('#reprintBtn');
    await error.filter({ hasText: shown }).waitFor();
    assert.equal(await error.evaluate((e) => getComputedStyle(e).color), 'rgb(255, 84, 73)', name);
    assert.equal(await text(page, '#reprintBtn'), '🖨 다시 인쇄', name);
    if (name === 'refused') await shot('reprint-refused');
    await page.clock.runFor(3000);
    assert.equal(await error.isVisible(), true, name);
    await page.clock.runFor(6999);
    assert.equal(await page.locator('#resultOverlay').isVisible(), true, name);
    await page.clock.runFor(1);
    assert.equal(await page.locator('#resultOverlay').isVisible(), false, name);
    await page.unroute('**/api/kiosk/reprint');
  }
  // Opened again, the screen starts without the old error.
  await page.click('#doneList .chip[data-ticket="2"]');
  assert.equal(await error.isVisible(), false);
  assert.equal(await text(page, '#reprintBtn'), '🖨 다시 인쇄');

  // "닫기" closes at once.
  await page.click('#resultClose');
  assert.equal(await page.locator('#resultOverlay').isVisible(), false);
  assert.equal(after(requests, 0, '/api/kiosk/reprint').length, 3);
  assert.equal(pendingJobs(kiosk.dataDir).filter((j) => j.job_id.startsWith('kiosk-auto-0-')).length, 1);
  assert.deepEqual(dialogs, []);
});

test('when the server drops the event stream the page opens it again 3 s later', async (t) => {
  const kiosk = await startKiosk(t);
  // The broken-off stream is reported by the browser.
  const { page, requests } = await openKiosk(t, kiosk, {
    allow: [(msg) => /\/api\/kiosk\/queue\/sse/.test(msg.location().url)],
  });
  await postCapture(kiosk, 'cartoon');
  await until(async () => (await chips(page, '#footerQueue')).length === 1, 'the first ticket');
  const streams = () => after(requests, 0, '/api/kiosk/queue/sse').length;
  assert.equal(streams(), 1);

  await kiosk.stop();
  await kiosk.restart();
  // The page keeps the last list meanwhile and does not come back early.
  await new Promise((r) => setTimeout(r, 1000));
  await page.clock.runFor(2999);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(streams(), 1);
  assert.equal((await chips(page, '#footerQueue')).length, 1);
  await page.clock.runFor(1);
  await until(() => streams() === 2, 'the stream opened again');
  // The new server's queue is empty, then takes a ticket.
  await page.locator('#footerQueue .none').waitFor();
  await postCapture(kiosk, 'cartoon');
  await until(async () => (await chips(page, '#footerQueue')).length === 1, 'a ticket of the new server');
});

test('a style list or configuration that does not come is asked for again 3 s later, the panel saying it loads, never that there is no style', async (t) => {
  const kiosk = await startKiosk(t);
  const paths = ['/api/kiosk/styles', '/api/kiosk/config'];
  let failing = true;
  // As the server answers while it cannot read its settings for a moment.
  const busy = { status: 503, contentType: 'application/json', body: '{"error":"display_settings.json 읽기 실패"}' };
  const { page, requests, shot } = await openKiosk(t, kiosk, {
    before: (p) => Promise.all(paths.map((suffix) => p.route(`${kiosk.base}${suffix}`,
      (route) => (failing ? route.fulfill(busy) : route.continue())))),
    allow: [(msg) => /\/api\/kiosk\/(styles|config)$/.test(msg.location().url) && /503/.test(msg.text())],
  });
  const asked = () => paths.map((suffix) => after(requests, 0, suffix).length);
  const answered = () => Promise.all(paths.map((suffix) => page.waitForResponse((r) => r.url().endsWith(suffix))));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await text(page, '#styleGrid'), '스타일 불러오는 중…');
  assert.deepEqual(asked(), [1, 1]);
  await shot('styles-loading');

  await page.clock.runFor(2999);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(asked(), [1, 1]);
  let answers = answered();
  await page.clock.runFor(1);
  await answers;
  assert.deepEqual(asked(), [2, 2]);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await text(page, '#styleGrid'), '스타일 불러오는 중…');

  failing = false;
  answers = answered();
  await page.clock.runFor(3000);
  await answers;
  await page.locator('#styleGrid .scard').first().waitFor();
  assert.deepEqual(await page.locator('#styleGrid .scard').evaluateAll((cards) => cards.map((c) => c.dataset.style)),
    ['cartoon', 'watercolor', 'sketch', 'anime']);
  assert.deepEqual(asked(), [3, 3]);
});

test('classic flow: "✔ 선택하기" at 5 s opens the style choice, the 15 s step never fires, and 30 s without a pick submit the first style', async (t) => {
  const kiosk = await startKiosk(t);
  const { page, shot, requests } = await openKiosk(t, kiosk, {
    before: (p) => p.addInitScript(() => localStorage.setItem('kiosk_fast', '0')),
  });
  await page.click('#countdownBtn');
  await page.click('#shutter');
  await page.locator('#confirmOverlay.show').waitFor();
  assert.equal(await page.locator('#still').isVisible(), false);
  assert.equal(await text(page, '#confirmCountdown'), '15초 후 자동으로 스타일 선택합니다');
  await shot('confirm');

  await page.clock.runFor(5000);
  assert.equal(await text(page, '#confirmCountdown'), '10초 후 자동으로 스타일 선택합니다');
  await page.click('#confirmNext');
  await page.locator('#styleOverlay.show').waitFor();
  assert.equal(await page.locator('#confirmOverlay').isVisible(), false);
  assert.equal(await text(page, '#styleCountdown'), '스타일 미선택 시 30초 후 기본 스타일로 진행됩니다');
  assert.equal(await page.locator('#makeBtn').isDisabled(), true);
  assert.deepEqual(await page.locator('#pickGrid .pick').allInnerTexts(), ['🎨\n만화', '🖼️\n수채화', '✏️\n연필 스케치', '⭐\n애니메이션']);
  await shot('style-choice');

  // Past the confirmation's 15 s: the style screen stays and counts on.
  await page.clock.runFor(10_000);
  assert.equal(await page.locator('#styleOverlay').isVisible(), true);
  assert.equal(await text(page, '#styleCountdown'), '스타일 미선택 시 20초 후 기본 스타일로 진행됩니다');
  await page.clock.runFor(19_999);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(after(requests, 0, '/api/kiosk/capture').length, 0);
  const captured = page.waitForResponse((r) => r.url().endsWith('/api/kiosk/capture'));
  await page.clock.runFor(1);
  const answer = await captured;
  const form = formParts(answer.request());
  assert.deepEqual(Object.keys(form), ['image', 'style_id', 'style_name']);
  assert.equal(form.style_id.text, 'cartoon');
  assert.equal(form.style_name.text, '만화');
  const reply1 = await answer.json();

  await page.locator('#ticketOverlay.show').waitFor();
  assert.equal(await text(page, '#ticketLabel'), reply1.ticket_label);
  assert.equal(await text(page, '#ticketWait'), '곧 시작됩니다!');
  assert.equal(await text(page, '#ticketInfo'), '🖨 번호표를 받으세요');
  assert.equal(await page.locator('#ticketQrArea').isVisible(), false);
  const card = page.waitForRequest((r) => r.url().endsWith('/api/kiosk/ticket'));
  await page.clock.runFor(150);
  assert.equal(formParts(await card).ticket_num.text, String(reply1.ticket));
  await shot('ticket', { animations: 'allow' });
  await page.clock.runFor(29_849);
  assert.equal(await page.locator('#ticketOverlay').isVisible(), true);
  await page.clock.runFor(1);
  assert.equal(await page.locator('#ticketOverlay').isVisible(), false);

  // A picked card is what goes up.
  await page.click('#shutter');
  await page.click('#confirmNext');
  await page.click('#pickGrid .pick:nth-child(3)');
  assert.equal(await page.locator('#makeBtn').isDisabled(), false);
  const picked = page.waitForRequest((r) => r.url().endsWith('/api/kiosk/capture'));
  await page.click('#makeBtn');
  assert.equal(formParts(await picked).style_id.text, 'sketch');
  await page.locator('#ticketOverlay.show').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('kiosk_fast')), '0');
});

test('the theme survives a reload, and a 3 s press on the gear opens the kiosk administration', async (t) => {
  const kiosk = await startKiosk(t);
  const { page, shot, reload, requests } = await openKiosk(t, kiosk, {
    // The request is what counts; an empty page stands in for where the
    // administration's token guard would send it on.
    before: (p) => p.route('**/admin/kiosk', (route) => route.fulfill({ contentType: 'text/html', body: '<!DOCTYPE html>' })),
  });
  assert.equal(await text(page, '#themeBtn'), '🌙');
  await page.click('#themeBtn');
  assert.equal(await text(page, '#themeBtn'), '🌕');
  assert.equal(await page.evaluate(() => localStorage.getItem('kiosk_theme')), 'light');
  await reload();
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), true);
  assert.equal(await text(page, '#themeBtn'), '🌕');
  // A reload starts with nothing chosen.
  assert.equal(await text(page, '#countSelected'), '0');
  await shot('live-light');

  const gear = await page.locator('#gear').boundingBox();
  await page.mouse.move(gear.x + gear.width / 2, gear.y + gear.height / 2);
  await page.mouse.down();
  await page.clock.runFor(2000);
  await page.mouse.up();
  await page.clock.runFor(2000);
  await page.mouse.down();
  await page.clock.runFor(2999);
  assert.equal(after(requests, 0, '/admin/kiosk').length, 0);
  const admin = page.waitForRequest((r) => new URL(r.url()).pathname === '/admin/kiosk');
  await page.clock.runFor(1);
  const req = await admin;
  assert.equal(req.isNavigationRequest(), true);
});

test('with the QR script refused by its integrity check no QR is drawn and the card is printed in its short form', async (t) => {
  const kiosk = await startKiosk(t);
  const { page, shot, requests, dialogs } = await openKiosk(t, kiosk, {
    before: (p) => p.route('**/kiosk/qrcode.js', async (route) => {
      const res = await route.fetch();
      await route.fulfill({ response: res, body: `${await res.text()}\n// changed\n` });
    }),
    allow: [(msg) => /integrity/.test(msg.text())],
  });
  assert.equal(await page.locator('.qrbox').count(), 4);
  assert.equal(await page.locator('.qrbox > *').count(), 0);
  await shot('live-without-qr');

  await page.click('#countdownBtn');
  await page.click('#shutter');
  await page.locator('#fastActions.show').waitFor();
  const captured = page.waitForResponse((r) => r.url().endsWith('/api/kiosk/capture'));
  const card = page.waitForRequest((r) => r.url().endsWith('/api/kiosk/ticket'));
  await page.click('#printBtn');
  assert.ok((await (await captured).json()).session_url, 'the server gave a session address');
  assert.deepEqual(pictureSize(formParts(await card).image.bytes), { width: 384, height: 330 });

  // A refused capture: the message box, no card, the photo and its buttons stay.
  await page.clock.runFor(4000);
  await page.click('#shutter');
  await page.locator('#fastActions.show').waitFor();
  await page.route('**/api/kiosk/capture', (route) => route.fulfill({ json: { ok: false, error: '이미지 없음' } }));
  const seen = requests.length;
  await page.click('#printBtn');
  await until(() => dialogs.length === 1, 'the message box');
  assert.deepEqual(dialogs, ['요청 실패: 이미지 없음']);
  assert.equal(await page.locator('#printBtn').isDisabled(), false);
  assert.equal(await page.locator('#still').isVisible(), true);
  assert.equal(after(requests, seen, '/api/kiosk/ticket').length, 0);
});
