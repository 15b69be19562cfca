// The operator settings page: its six cards, what each sends, and that a
// refusal is never shown as a success.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  BASE_CONFIG, HOSTILE_NAME, assertInViewport, expectConsole, expectStatuses, loginFrom, loginTo, openPage, safeName, startAdmin,
  startPeer, unlessOwnPids, watchDialogs,
} from './harness.mjs';

const PIN = '2468';

const settingsOf = (admin) => JSON.parse(fs.readFileSync(path.join(admin.dataDir, 'display_settings.json'), 'utf8'));

// The JSON bodies the page posts, with the token each carried.
function recordPosts(page) {
  const sent = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && !req.url().endsWith('/api/auth')) {
      sent.push({ path: new URL(req.url()).pathname, body: req.postData(), token: req.headers()['x-auth-token'] });
    }
  });
  return sent;
}

test('the PIN first, then the cards filled; the FCM location and the kiosk switch saved with the token', async (t) => {
  const push = await startPeer(t, () => [200, {}]);
  const admin = await startAdmin(t, {
    pin: PIN,
    config: `${BASE_CONFIG}[push_print]\nlocation = "old-store"\ndevice_id = "dev-7"\nserver_url = "${push.base}"\n`,
  });
  const { page, shot } = await openPage(t, admin, '/settings');
  // No token: to the start page, which asks for the PIN.
  await page.waitForURL(loginFrom(admin, '/settings'));

  const token = await loginTo(page, admin, '/settings', PIN);
  assert.equal(await page.title(), 'LumiVista 운영자 설정');
  const sent = recordPosts(page);
  await page.locator('#processes .empty').waitFor();
  assert.equal(await page.inputValue('#device-id'), 'dev-7');
  assert.equal(await page.inputValue('#location'), 'old-store');
  assert.equal(await page.textContent('#printer-status'), '현재 프린터: (미설정)');
  assert.equal(await page.textContent('#processes'), '프로세스 정보 없음 (Windows 전용)');
  assert.equal(await page.isChecked('#resize'), false);
  // The cards in their order, then the two links.
  assert.deepEqual(await page.locator('.card h2').allTextContents(),
    ['FCM 인쇄 설정', '인쇄 프린터', '프로세스 제어', '프로그램 제어', '시스템 제어', '키오스크 설정']);
  assert.deepEqual(await page.locator('a').evaluateAll((links) => links.map((a) => a.getAttribute('href'))),
    ['/admin/kiosk', '/admin']);
  await shot('loaded');

  // The location goes in without its spaces and reaches the push server.
  await page.fill('#location', '  new-store ');
  await page.click('#save-location');
  await page.locator('#msg.ok', { hasText: 'FCM 위치 저장 + 서버 동기화 완료' }).waitFor();
  assert.match(fs.readFileSync(path.join(admin.dataDir, '..', '..', 'config.toml'), 'utf8'), /location = "new-store"/);
  assert.deepEqual(push.requests.map((r) => [r.method, r.url, r.body]),
    [['PUT', '/api/device/dev-7/location', '{"location":"new-store"}']]);

  // The switch saves on its own change.
  await page.check('#resize');
  await page.locator('#msg.ok', { hasText: '설정 저장 완료' }).waitFor();
  assert.equal(settingsOf(admin).kiosk_resize_photo, true);
  await shot('saved');
  await page.reload();
  await page.locator('#processes .empty').waitFor();
  await page.waitForLoadState('networkidle');
  assert.equal(await page.isChecked('#resize'), true);

  assert.deepEqual(sent, [
    { path: '/api/push-config', body: '{"location":"new-store"}', token },
    { path: '/api/settings', body: '{"kiosk_resize_photo":true}', token },
  ]);
});

// Applying a printer restarts the printer service by image name.
test('the printer card applies a chosen printer and finds it again; process rows ask first and show the reply', { skip: unlessOwnPids() }, async (t) => {
  const admin = await startAdmin(t, { pin: PIN, files: { 'printers.json': JSON.stringify({ printers: [] }) } });
  const { page, shot } = await openPage(t, admin, '/');
  const dialogs = watchDialogs(page);
  // The machine's printers and programs are fixed lists here: a test
  // cannot choose the installed ones, and this server watches none.
  await page.route(`${admin.base}/api/windows-printers`, (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ printers: ['DS620 사진', 'Office'] }) }));
  await page.route(`${admin.base}/api/processes`, (route) =>
    route.fulfill({ contentType: 'application/json',
                    body: JSON.stringify({ processes: [{ name: HOSTILE_NAME, running: true }, { name: 'fetcher', running: false }] }) }));
  await loginTo(page, admin, '/settings', PIN);
  const rows = page.locator('#processes .proc');
  await rows.nth(1).waitFor();
  assert.deepEqual(await page.locator('#printer option').allTextContents(), ['— 선택 —', 'DS620 사진', 'Office']);

  await page.click('#apply-printer');
  await page.locator('#msg.fail', { hasText: '프린터를 선택하세요' }).waitFor();
  await page.selectOption('#printer', 'DS620 사진');
  await page.click('#apply-printer');
  await page.locator('#msg.ok', { hasText: '프린터 적용 완료: DS620 사진' }).waitFor();
  assert.equal(await page.textContent('#printer-status'), '현재 프린터: DS620 사진');

  // Names are text, with their badges.
  assert.deepEqual(await rows.locator('.name').allTextContents(), [`lumivista-${HOSTILE_NAME}`, 'lumivista-fetcher']);
  assert.deepEqual(await rows.locator('.badge').allTextContents(), ['실행 중', '중지됨']);
  await shot('printer-and-processes');

  // A name the server does not watch, sent as one path segment, is refused.
  await rows.nth(0).getByRole('button', { name: '종료' }).click();
  await page.locator('#msg.fail', { hasText: '종료 실패: 지원하지 않는 프로세스' }).waitFor();
  await rows.nth(1).getByRole('button', { name: '종료' }).click();
  await page.locator('#msg.ok', { hasText: 'fetcher 종료됨' }).waitFor();
  // A declined question sends nothing.
  page.removeAllListeners('dialog');
  const declined = watchDialogs(page, { accept: false });
  const posts = recordPosts(page);
  await rows.nth(1).getByRole('button', { name: '재시작' }).click();
  await page.waitForTimeout(300);
  assert.deepEqual(posts, []);
  assert.deepEqual([...dialogs, ...declined].map((d) => d.message),
    [`lumivista-${HOSTILE_NAME} 을(를) 종료하시겠습니까?`, 'lumivista-fetcher 을(를) 종료하시겠습니까?',
     'lumivista-fetcher 을(를) 재시작하시겠습니까?']);

  // A fresh load finds the applied printer in the profiles and chooses it.
  await page.reload();
  await page.locator('#printer-status', { hasText: '현재 프린터: DS620 사진' }).waitFor();
  assert.equal(await page.inputValue('#printer'), 'DS620 사진');
});

test('refused answers are failures: a save, the program end and a lost connection', async (t) => {
  const admin = await startAdmin(t, { pin: PIN });
  const { page, shot, outDir, problems } = await openPage(t, admin, '/');
  const dialogs = watchDialogs(page);
  await loginTo(page, admin, '/settings', PIN);
  await page.locator('#processes .empty').waitFor();
  await page.waitForLoadState('networkidle');

  // A save the server refuses is no "설정 저장 완료".
  await page.route(`${admin.base}/api/settings`, (route) =>
    route.request().method() === 'POST' ? route.fulfill({ status: 500, body: '' }) : route.continue());
  await page.click('#save-resize');
  await page.locator('#msg.fail', { hasText: '오류: HTTP 500' }).waitFor();
  await shot('refused-save');

  // The program end refused is no "프로그램 종료 중...", and nothing ends.
  let exitAnswer = (route) => route.fulfill({ status: 403, body: '' });
  await page.route(`${admin.base}/api/system/exit-app`, (route) => exitAnswer(route));
  await page.click('#exit-app');
  await page.locator('#msg.fail', { hasText: '실패: HTTP 403' }).waitFor();
  // A connection the ending program drops counts as its end.
  exitAnswer = (route) => route.abort('connectionreset');
  await page.click('#exit-app');
  await page.locator('#msg.ok', { hasText: '종료 완료 (연결 끊김)' }).waitFor();
  expectStatuses(problems, 500, 403);
  expectConsole(problems, 'net::ERR_CONNECTION_RESET');

  // The machine's power (the host's power command is /bin/true).
  await page.click('#shutdown');
  const scheduled = page.locator('#msg.ok', { hasText: '시스템 종료 예약됨 (10초)' });
  await scheduled.waitFor();
  // Down at the power card the answer is still on the screen.
  assert.ok(await page.evaluate(() => window.scrollY) > 300, 'the page was scrolled to the power card');
  await assertInViewport(page, scheduled);
  await page.screenshot({ path: path.join(outDir, 'shutdown-in-view.png') });
  await page.click('#restart-os');
  await page.locator('#msg.ok', { hasText: '시스템 재시작 예약됨 (10초)' }).waitFor();
  assert.deepEqual(dialogs.map((d) => d.message), [
    'LumiVista 프로그램을 종료하시겠습니까?\nadmin / fetcher / printer 모두 종료됩니다.',
    'LumiVista 프로그램을 종료하시겠습니까?\nadmin / fetcher / printer 모두 종료됩니다.',
    '시스템을 종료하시겠습니까? 10초 후 종료됩니다.',
    '시스템을 재시작하시겠습니까? 10초 후 재시작됩니다.',
  ]);
  await shot('power');
  assert.equal(settingsOf(admin).kiosk_resize_photo, false);
});

test('a failed load of the FCM location or of the kiosk settings keeps its save off; the files stay as they were', async (t) => {
  const push = await startPeer(t, () => [200, {}]);
  const admin = await startAdmin(t, {
    pin: PIN,
    config: `${BASE_CONFIG}[push_print]\nlocation = "fcm-old"\ndevice_id = "dev-7"\nserver_url = "${push.base}"\n`,
    settings: { kiosk_resize_photo: true },
  });
  const files = [path.join(admin.root, 'config.toml'), path.join(admin.dataDir, 'display_settings.json')];
  const { page, shot, outDir, problems } = await openPage(t, admin, '/');
  // A still clock: the failure line must outlast the message line's 4 s.
  await page.clock.install({ time: new Date('2026-03-01T08:00:00Z') });
  await page.clock.pauseAt(new Date('2026-03-01T08:00:01Z'));
  const sent = recordPosts(page);
  const failure = page.locator('#loadFail');
  const reload = failure.getByRole('button', { name: '다시 불러오기' });
  // Each load, the controls that save what it fills, and how its failure reads.
  const loads = {
    '/api/push-config': { controls: ['#save-location'], text: 'FCM 설정 로드 실패: ' },
    '/api/settings': { controls: ['#resize', '#save-resize'], text: '키오스크 설정 로드 실패: ' },
  };
  let aborted = 0;

  for (const failing of [['/api/push-config'], ['/api/settings'], ['/api/push-config', '/api/settings']]) {
    const name = failing.join(' and ');
    for (const p of failing) {
      await page.route(`${admin.base}${p}`, (route) => {
        if (route.request().method() !== 'GET') return route.continue();
        aborted += 1;
        return route.abort('connectionreset');
      });
    }
    await loginTo(page, admin, '/settings', PIN);
    await page.locator('#processes .empty').waitFor();
    for (const p of failing) await failure.filter({ hasText: loads[p].text }).waitFor();
    assert.equal(await reload.isVisible(), true, name);
    for (const [p, { controls }] of Object.entries(loads)) {
      for (const c of controls) assert.equal(await page.isDisabled(c), failing.includes(p), `${c} after ${name} failed`);
    }
    await shot(`load-failed ${name}`);

    // A tap on a save, or on the switch, sends nothing and changes no file.
    const before = files.map((f) => fs.readFileSync(f));
    for (const p of failing) for (const c of loads[p].controls) await page.click(c, { force: true });
    // The line stays, also where the page is scrolled to the switch.
    await page.clock.runFor(10_000);
    await assertInViewport(page, failure);
    await page.screenshot({ path: path.join(outDir, `${safeName(`in-view ${name}`)}.png`) });
    await page.waitForLoadState('networkidle');
    assert.deepEqual(sent, [], name);
    assert.deepEqual(push.requests, [], name);
    files.forEach((f, i) => assert.ok(fs.readFileSync(f).equals(before[i]), `${f} unchanged after ${name} failed`));

    // Loaded again, the form holds what is stored, and saving works.
    for (const p of failing) await page.unroute(`${admin.base}${p}`);
    await reload.click();
    await failure.waitFor({ state: 'hidden' });
    for (const { controls } of Object.values(loads)) for (const c of controls) assert.equal(await page.isEnabled(c), true, c);
    assert.equal(await page.inputValue('#device-id'), 'dev-7');
    assert.equal(await page.inputValue('#location'), 'fcm-old');
    assert.equal(await page.isChecked('#resize'), true);
    if (failing.includes('/api/push-config')) {
      await page.click('#save-location');
      await page.locator('#msg.ok', { hasText: 'FCM 위치 저장 + 서버 동기화 완료' }).waitFor();
      assert.match(fs.readFileSync(files[0], 'utf8'), /location = "fcm-old"/);
      assert.deepEqual(push.requests.splice(0).map((r) => [r.method, r.url, r.body]),
        [['PUT', '/api/device/dev-7/location', '{"location":"fcm-old"}']]);
    }
    if (failing.includes('/api/settings')) {
      await page.click('#save-resize');
      await page.locator('#msg.ok', { hasText: '설정 저장 완료' }).waitFor();
      assert.equal(settingsOf(admin).kiosk_resize_photo, true);
    }
    sent.splice(0);
  }
  expectConsole(problems, ...Array.from({ length: aborted }, () => 'net::ERR_CONNECTION_RESET'));
});
