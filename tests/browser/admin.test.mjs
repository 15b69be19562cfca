// The administration page: the settings form with the push-print location,
// the albums, the store assignment, display pause and resume, and the
// restart, against the server with a central server and a push-print
// server of the test's own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  BASE_CONFIG, HOSTILE_NAME, assertInViewport, loginFrom, loginTo, openPage, solidPng, startAdmin, startPeer,
  stillClockAt, watchDialogs,
} from './harness.mjs';

const PIN = '2468';
const START = new Date('2026-03-01T08:00:00Z');

const settingsOf = (admin) => JSON.parse(fs.readFileSync(path.join(admin.dataDir, 'display_settings.json'), 'utf8'));

function configFor({ central, push }) {
  return BASE_CONFIG + `[push_print]\nserver_url = "${push.base}"\ndevice_id = "push-7"\nlocation = "fcm-old"\n\n` +
    `[central]\nbase_url = "${central.base}"\n`;
}

// The JSON bodies the page posts, as sent (the key order counts).
function recordPosts(page) {
  const sent = [];
  page.on('request', (req) => {
    if (req.method() === 'POST') sent.push({ path: new URL(req.url()).pathname, body: req.postData() });
  });
  return sent;
}

// The page's timers stand still unless the test moves them: messages stay
// up, and the 15 s status refresh and the reload after a restart run when
// the test says so.
async function stillClock(page) {
  await stillClockAt(page, new Date(START.getTime() + 1000));
}

// Takes every console line that holds `text` out of the page's problems;
// there must be one at least.
function dropAll(problems, text) {
  const before = problems.length;
  problems.splice(0, problems.length, ...problems.filter((p) => !p.includes(text)));
  assert.ok(problems.length < before, `the browser logged "${text}"`);
}

test('the guard, the form filled with its defaults, the exact save body, a failed push-config save and a 401', async (t) => {
  const central = await startPeer(t, () => [200, { success: false }]);
  const push = await startPeer(t, (req) => (req.method === 'PUT' ? [200, {}] : undefined));
  const admin = await startAdmin(t, {
    pin: PIN, config: configFor({ central, push }),
    settings: {
      device_id: 'dev-1', location: 'home', album_code: 'summer', mode: 'Both', layout: 'Quad', qr_mode: 'Each',
      print_mode: 'WideOnly', display_mode: 'WebView', webview_url: 'http://127.0.0.1:18099/kiosk',
      slideshow_interval_secs: 0, sync_interval_secs: 0,
    },
  });
  const { page, shot, problems } = await openPage(t, admin, '/admin');
  await page.waitForURL(loginFrom(admin, '/admin'));
  await stillClock(page);
  const token = await loginTo(page, admin, '/admin', PIN);
  assert.equal(await page.title(), 'LumiVista Admin');

  const footer = page.locator('#footer');
  await footer.filter({ hasText: '(dev-1)' }).waitFor();
  assert.match(await footer.textContent(), /^LumiVista v\d+\.\d+\.\d+ \(dev-1\)$/);
  const status = await page.evaluate(() => fetch('/api/status').then((r) => r.json()));
  assert.equal(await page.locator('#statusBar').textContent(), `${status.hostname} | ${status.ip} | ${status.platform}`);
  const fields = async () => Object.fromEntries(await Promise.all(
    ['mode', 'layout', 'slideshow_interval_secs', 'sync_interval_secs', 'qr_mode', 'print_mode', 'location', 'album_code',
      'webview_url', 'fcm_location'].map(async (id) => [id, await page.inputValue(`#${id}`)])));
  // A stored 0 shows the default of each interval.
  assert.deepEqual(await fields(), {
    mode: 'Both', layout: 'Quad', slideshow_interval_secs: '5', sync_interval_secs: '60', qr_mode: 'Each',
    print_mode: 'WideOnly', location: 'home', album_code: 'summer', webview_url: 'http://127.0.0.1:18099/kiosk',
    fcm_location: 'fcm-old',
  });
  assert.equal(await page.locator('#webviewSection').isVisible(), true);
  assert.equal(await page.locator('#slideshowSection').isVisible(), false);
  // No device id at the central server yet: the store check waits.
  await page.locator('#setupStatus', { hasText: '관리자 승인 대기 중...' }).waitFor();
  await shot('webview');

  await page.check('input[name=display_mode][value=Slideshow]');
  assert.equal(await page.locator('#webviewSection').isVisible(), false);
  assert.equal(await page.locator('#slideshowSection').isVisible(), true);
  await shot('slideshow');

  // Empty intervals go out as their defaults, the store code untrimmed, the
  // push-print location trimmed.
  const sent = recordPosts(page);
  await page.fill('#slideshow_interval_secs', '');
  await page.fill('#sync_interval_secs', '');
  await page.selectOption('#layout', 'Caricature');
  await page.fill('#location', ' 매장 A ');
  await page.fill('#fcm_location', '  fcm-new  ');
  await page.click('#save');
  await page.locator('#msg.ok', { hasText: '저장 완료 + 서버 동기화' }).waitFor();
  assert.deepEqual(sent, [
    {
      path: '/api/settings',
      body: '{"mode":"Both","layout":"Caricature","slideshow_interval_secs":5,"sync_interval_secs":60,"qr_mode":"Each",' +
        '"print_mode":"WideOnly","location":" 매장 A ","album_code":"summer","display_mode":"Slideshow",' +
        '"webview_url":"http://127.0.0.1:18099/kiosk"}',
    },
    { path: '/api/push-config', body: '{"location":"fcm-new"}' },
  ]);
  const puts = push.requests.filter((r) => r.method === 'PUT');
  assert.deepEqual(puts.map((r) => [r.url, r.body]), [['/api/device/push-7/location', '{"location":"fcm-new"}']]);
  // The push-print server is another origin: it never sees the token.
  assert.equal(puts[0].headers['x-auth-token'], undefined);
  const stored = settingsOf(admin);
  assert.deepEqual([stored.layout, stored.location, stored.display_mode, stored.slideshow_interval_secs],
    ['Caricature', ' 매장 A ', 'Slideshow', 5]);

  // A config.toml that cannot be read: the settings are saved, the push-print
  // location is not, and the page says which failed.
  const configPath = path.join(admin.root, 'config.toml');
  fs.writeFileSync(configPath, '[push_print\n');
  await page.click('#save');
  await page.locator('#msg.fail', { hasText: '저장 실패: config.toml 을 읽을 수 없어 저장하지 않았습니다: ' }).waitFor();
  assert.equal(fs.readFileSync(configPath, 'utf8'), '[push_print\n');
  await shot('save-failed');

  // The status bar is asked again every 15 s.
  let statusAsks = 0;
  page.on('request', (req) => { if (new URL(req.url()).pathname === '/api/status') statusAsks += 1; });
  await page.clock.runFor(14_999);
  assert.equal(statusAsks, 0);
  await Promise.all([page.waitForResponse((res) => new URL(res.url()).pathname === '/api/status'), page.clock.runFor(1)]);
  assert.equal(statusAsks, 1);

  // A token the server does not know (as after its restart): back to the
  // start page with the token gone. The reload is waited for only until
  // it is under way: the guard's move to the start page cuts its load short.
  await page.evaluate(() => sessionStorage.setItem('token', '0123456789abcdef'));
  await Promise.all([page.waitForURL(loginFrom(admin, '/admin')), page.reload({ waitUntil: 'commit' })]);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('token')), null);
  assert.notEqual(token, '0123456789abcdef');
  dropAll(problems, 'status of 401 ');
});

test('a failed load of the settings or of the push-print location keeps the save off; the files stay as they were', async (t) => {
  const central = await startPeer(t, () => [200, { success: false }]);
  const push = await startPeer(t, () => [200, {}]);
  const admin = await startAdmin(t, {
    pin: PIN, config: configFor({ central, push }),
    settings: { location: 'home', album_code: 'summer', mode: 'Both', layout: 'Quad', slideshow_interval_secs: 12 },
  });
  const files = ['display_settings.json', 'config.toml'].map((name) => path.join(name === 'config.toml' ? admin.root : admin.dataDir, name));
  const { page, shot, problems } = await openPage(t, admin, '/');
  await stillClock(page);
  const sent = recordPosts(page);
  const save = page.locator('#save');
  const failure = page.locator('#loadFail');

  for (const failing of ['/api/settings', '/api/push-config']) {
    await page.route(`${admin.base}${failing}`, (route) => route.abort('connectionreset'));
    await loginTo(page, admin, '/admin', PIN);
    await failure.filter({ hasText: '서버 연결 실패: ' }).waitFor();
    assert.equal(await failure.getByRole('button', { name: '다시 불러오기' }).isVisible(), true, failing);
    assert.equal(await save.isDisabled(), true, failing);
    // The status bar still names the machine: only the form is refused.
    assert.notEqual(await page.locator('#statusBar').textContent(), '연결 실패');
    await shot(`load-failed ${failing}`);

    // A tap on the save sends nothing and changes neither file.
    const before = files.map((f) => fs.readFileSync(f));
    await save.click({ force: true });
    // The line stays, also where the page is scrolled to the save.
    await page.clock.runFor(10_000);
    await assertInViewport(page, failure);
    await page.unroute(`${admin.base}${failing}`);
    await failure.getByRole('button', { name: '다시 불러오기' }).click();
    await page.waitForFunction(() => !document.getElementById('save').disabled);
    assert.equal(await failure.isVisible(), false);
    assert.equal(await page.inputValue('#slideshow_interval_secs'), '12');
    assert.equal(await page.inputValue('#fcm_location'), 'fcm-old');
    assert.deepEqual(sent.filter((s) => s.path !== '/api/auth'), [], failing);
    files.forEach((f, i) => assert.ok(fs.readFileSync(f).equals(before[i]), `${f} unchanged after ${failing} failed`));
  }

  // A failed status alone says so in the status bar and keeps the form.
  await page.route(`${admin.base}/api/status`, (route) => route.abort('connectionreset'));
  await page.reload();
  await page.waitForFunction(() => !document.getElementById('save').disabled);
  assert.equal(await page.locator('#statusBar').textContent(), '연결 실패');
  assert.equal(await failure.isVisible(), false);
  assert.equal(await page.inputValue('#layout'), 'Quad');
  await page.waitForLoadState('networkidle');
  dropAll(problems, 'net::ERR_CONNECTION_RESET');
});

// The central server of a store that was assigned: its albums, their pictures
// and the store's album list.
function assignedStore() {
  const picture = solidPng(8, 8, [200, 80, 40]);
  const storeAlbums = {
    success: true, store: { display_name: HOSTILE_NAME, location: 'store-1' },
    albums: [
      { album_id: 'a1', album_name: HOSTILE_NAME, album_type: 'caricature', item_count: 2, device_sync: 1 },
      { album_id: 'a3', album_name: '겨울', album_type: 'fitting', item_count: 7, device_sync: 0 },
    ],
  };
  const albums = {
    a1: { album_name: HOSTILE_NAME, album_type: 'caricature', album_qr_enabled: 0 },
    a2: { album_name: '여름 앨범', album_type: 'fitting', album_qr_enabled: 0 },
  };
  return async (base) => {
    const bytes = await picture;
    return (req) => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const q = url.searchParams;
      if (url.pathname === '/api/device/setup') {
        return [200, { success: true, setup: { location: 'store-1', location_id: 'L-1', display_name: HOSTILE_NAME } }];
      }
      if (url.pathname.startsWith('/img/')) return [200, bytes];
      if (url.pathname !== '/api/public/stores') return undefined;
      if (q.get('location_id') === 'L-1') return [200, storeAlbums];
      if (q.get('location') === 'store-1') {
        return [200, { success: true, albums: [{ album_id: 'a1', device_sync: 1 }, { album_id: 'a2', device_sync: 1 }] }];
      }
      const album = albums[q.get('album_id')];
      if (!album) return undefined;
      const count = q.get('album_id') === 'a1' ? 2 : 1;
      const items = Array.from({ length: count }, (_, i) => ({ id: i + 1, image_url: `${base()}/img/${i}.png` }));
      return [200, { success: true, album, items }];
    };
  };
}

test('a configured store starts a sync; the album list and switch, the store albums, pause and resume, names as text', async (t) => {
  let centralBase = '';
  const handler = await assignedStore()(() => centralBase);
  const central = await startPeer(t, handler);
  centralBase = central.base;
  const push = await startPeer(t, () => [200, {}]);
  const admin = await startAdmin(t, {
    pin: PIN, config: configFor({ central, push }), settings: { device_id: 'dev-2', album_code: '여름 앨범' },
  });
  const { page, shot, outDir } = await openPage(t, admin, '/');
  const dialogs = watchDialogs(page);
  await stillClock(page);
  await loginTo(page, admin, '/admin', PIN);

  // The load finds the store assigned, syncs its albums and lists them.
  const setup = page.locator('#setupStatus');
  await setup.filter({ hasText: '배정 완료: ' }).waitFor();
  assert.equal(await setup.textContent(), `배정 완료: store-1 (${HOSTILE_NAME})`);
  await page.locator('#albumStatus', { hasText: '앨범 2개 (store-1)' }).waitFor();
  await page.locator('#msg.ok', { hasText: '앨범 동기화 완료: 2개' }).waitFor();
  assert.equal(await page.inputValue('#location'), 'store-1');
  assert.equal(await page.inputValue('#fcm_location'), 'fcm-old');
  assert.deepEqual(await page.locator('#albumSelect option').allTextContents(),
    ['— 모든 앨범 —', `${HOSTILE_NAME} (2장)`, '여름 앨범 (1장)']);
  assert.equal(await page.inputValue('#albumSelect'), '여름 앨범');
  assert.deepEqual(await page.locator('#albums .item').allTextContents(), [`${HOSTILE_NAME} 2장`, '여름 앨범 1장 ✓']);
  assert.equal(await page.locator('#albums .item.active').count(), 1);
  // The sync asked for the store's albums and each album's pictures.
  assert.ok(central.requests.some((r) => r.url === '/api/public/stores?location=store-1'));
  await page.locator('#displayStatus', { hasText: '실행 중' }).waitFor();
  await shot('synced');

  // A switch saves the album name and marks it; the first entry shows all.
  const sent = recordPosts(page);
  await page.selectOption('#albumSelect', HOSTILE_NAME);
  await page.locator('#msg.ok', { hasText: `앨범 전환: ${HOSTILE_NAME}` }).waitFor();
  await page.locator('#albums .item.active', { hasText: `${HOSTILE_NAME} 2장 ✓` }).waitFor();
  assert.equal(await page.inputValue('#album_code'), HOSTILE_NAME);
  assert.equal(settingsOf(admin).album_code, HOSTILE_NAME);
  await page.selectOption('#albumSelect', '');
  await page.locator('#msg.ok', { hasText: '앨범 전환: 모든 앨범 표시' }).waitFor();
  await page.locator('#albumStatus', { hasText: '앨범 2개' }).waitFor();
  assert.equal(settingsOf(admin).album_code, '');
  assert.deepEqual(sent.map((s) => s.body), [JSON.stringify({ album_code: HOSTILE_NAME }), '{"album_code":""}']);

  // The store's albums at the central server, asked by the store id.
  await page.click('#serverList');
  await page.locator('#msg.ok', { hasText: '서버 앨범 목록 조회 완료: 2개' }).waitFor();
  assert.deepEqual(await page.locator('#serverAlbums .item').allTextContents(), [
    `${HOSTILE_NAME} — 앨범 2개 (동기화 대상: 1개)`,
    `[캐리커처] ${HOSTILE_NAME} 2장동기화`,
    '[피팅] 겨울 7장제외',
  ]);
  assert.deepEqual(await page.locator('#serverAlbums .item.sync, #serverAlbums .item.skip')
    .evaluateAll((rows) => rows.map((r) => r.className)), ['item sync', 'item skip']);
  assert.ok(central.requests.some((r) => r.url === '/api/public/stores?location_id=L-1'));

  // Pause and resume: the marker beside the program comes and goes.
  const marker = path.join(admin.root, 'launcher.pause');
  await page.click('#pause');
  const paused = page.locator('#msg.ok', { hasText: 'display 일시정지됨' });
  await paused.waitFor();
  // The answer shows where the operator is, on a page scrolled down to the
  // button.
  assert.ok(await page.evaluate(() => window.scrollY) > 300, 'the page was scrolled to the display card');
  await assertInViewport(page, paused);
  await page.screenshot({ path: path.join(outDir, 'paused-in-view.png') });
  await page.locator('#displayStatus.amber', { hasText: '일시정지 중' }).waitFor();
  assert.equal(fs.existsSync(marker), true);
  await shot('paused');
  await page.click('#resume');
  await page.locator('#msg.ok', { hasText: 'display 재개됨' }).waitFor();
  await page.locator('#displayStatus.green', { hasText: '실행 중' }).waitFor();
  assert.equal(fs.existsSync(marker), false);

  // Names from the replies stayed text everywhere.
  assert.equal(await page.locator('img').count(), 0);
  assert.deepEqual(dialogs, []);
});

test('the restart asks first, then reloads the page 5 s later', async (t) => {
  const central = await startPeer(t, () => [200, { success: false }]);
  const push = await startPeer(t, () => [200, {}]);
  const admin = await startAdmin(t, { pin: PIN, config: configFor({ central, push }) });
  const { page, shot } = await openPage(t, admin, '/');
  await stillClock(page);
  await loginTo(page, admin, '/admin', PIN);
  await page.locator('#footer', { hasText: '(' }).waitFor();

  // Declined: nothing is sent.
  const sent = recordPosts(page);
  let dialogs = watchDialogs(page, { accept: false });
  await page.click('#restart');
  assert.deepEqual(dialogs, [{ type: 'confirm', message: '서비스를 재시작하시겠습니까?' }]);
  assert.deepEqual(sent, []);
  page.removeAllListeners('dialog');

  dialogs = watchDialogs(page);
  await page.evaluate(() => { window.beforeRestart = true; });
  await Promise.all([
    page.waitForResponse((res) => new URL(res.url()).pathname === '/api/restart'), page.click('#restart')]);
  await page.locator('#msg.ok', { hasText: '재시작 중...' }).waitFor();
  assert.deepEqual(sent.map((s) => s.path), ['/api/restart']);
  await shot('restarting');
  await page.clock.runFor(4_999);
  assert.equal(await page.evaluate(() => window.beforeRestart), true);
  await Promise.all([page.waitForEvent('load'), page.clock.runFor(1)]);
  assert.equal(await page.evaluate(() => window.beforeRestart), undefined);
});
