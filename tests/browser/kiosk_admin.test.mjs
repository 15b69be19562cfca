// The kiosk administration page: the album store of the kiosk and the
// opener of the central server's bundle settings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  BASE_CONFIG, HOSTILE_NAME, expectConsole, expectStatuses, loginFrom, loginTo, openPage, startAdmin, startPeer, watchDialogs,
} from './harness.mjs';

const PIN = '2468';

const settingsOf = (admin) => JSON.parse(fs.readFileSync(path.join(admin.dataDir, 'display_settings.json'), 'utf8'));

// The caricature service and the central server, each a peer of its own.
async function startServices(t, caricatureHandler, centralHandler = () => undefined) {
  const caricature = await startPeer(t, caricatureHandler);
  const central = await startPeer(t, centralHandler);
  const config = BASE_CONFIG + `[caricature]\nbase_url = "${caricature.base}/api/caricature"\n\n[central]\nbase_url = "${central.base}"\n`;
  return { caricature, central, config };
}

test('the guard, a failed load keeps the save off and the stored store, and a new load keeps the stored store selectable', async (t) => {
  const services = await startServices(t, () => [200, { album_id: 'a-1' }]);
  const admin = await startAdmin(t, {
    pin: PIN, config: services.config, settings: { kiosk_album_location: 'old-store' },
  });
  const { page, shot, problems } = await openPage(t, admin, '/admin/kiosk');
  await page.waitForURL(loginFrom(admin, '/admin/kiosk'));
  // The store list does not come through: the page says so and keeps the
  // save off, so the single default entry cannot replace the stored store.
  await page.route(`${admin.base}/api/kiosk/stores`, (route) => route.abort('connectionreset'));
  const token = await loginTo(page, admin, '/admin/kiosk', PIN);
  const saves = [];
  page.on('request', (req) => {
    if (req.method() === 'POST') saves.push({ body: req.postData(), token: req.headers()['x-auth-token'] });
  });
  assert.equal(await page.title(), '키오스크 스타일 설정 — LumiVista');
  const failed = page.locator('#loadFail');
  await failed.getByText('앨범 매장 불러오기 실패: ', { exact: false }).waitFor();
  assert.match(await failed.innerText(), /앨범 매장을 불러오기 전에는 저장할 수 없습니다\./);
  assert.deepEqual(await page.locator('#store option').allTextContents(), ['— 기기 location 사용 —']);
  assert.equal(await page.locator('#save').isDisabled(), true);
  expectConsole(problems, 'net::ERR_CONNECTION_RESET');
  await shot('load-failed');

  // No store chosen and no device location: nothing is asked.
  await page.click('#bundle');
  await page.locator('#msg.fail', { hasText: '먼저 앨범 매장을 선택·저장하세요' }).waitFor();
  assert.equal(services.caricature.requests.length, 0);
  await page.click('#save', { force: true });

  // The server cannot read the stored choice for the moment (503): still
  // no save.
  await page.unroute(`${admin.base}/api/kiosk/stores`);
  await page.route(`${admin.base}/api/kiosk/album-location`, (route) => (route.request().method() === 'GET'
    ? route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"display_settings.json 읽기 실패"}' })
    : route.continue()));
  await page.click('#reload');
  await failed.getByText('앨범 매장 불러오기 실패: HTTP 503').waitFor();
  assert.equal(await page.locator('#save').isDisabled(), true);
  expectStatuses(problems, 503);

  // Loaded at last: the central server lists no store, and the stored one
  // stays chosen under its code; saving keeps it.
  await page.unroute(`${admin.base}/api/kiosk/album-location`);
  await page.click('#reload');
  await page.waitForFunction(() => !document.getElementById('save').disabled);
  assert.equal(await failed.isVisible(), false);
  assert.deepEqual(await page.locator('#store option').allTextContents(),
    ['— 기기 location 사용 (미지정) —', 'old-store (목록에 없음)']);
  assert.equal(await page.inputValue('#store'), 'old-store');
  assert.deepEqual(saves, []);
  assert.equal(settingsOf(admin).kiosk_album_location, 'old-store');
  await page.click('#save');
  await page.locator('#msg.ok', { hasText: '앨범 매장 저장됨: old-store' }).waitFor();
  assert.deepEqual(saves, [{ body: '{"location":"old-store"}', token }]);
  assert.equal(settingsOf(admin).kiosk_album_location, 'old-store');
  await shot('stored-store-kept');
  // The default entry, chosen on purpose, sends the empty location.
  await page.selectOption('#store', '');
  await page.click('#save');
  await page.locator('#msg.ok', { hasText: '앨범 매장 저장됨: (기기 location 사용)' }).waitFor();
  assert.deepEqual(saves.slice(1), [{ body: '{"location":""}', token }]);
  assert.equal(settingsOf(admin).kiosk_album_location, '');

  // A token the server does not know (as after its restart): the page
  // leaves for the start page as it opens, not at the first save.
  await page.evaluate(() => sessionStorage.setItem('token', '0123456789abcdef'));
  await Promise.all([page.waitForURL(loginFrom(admin, '/admin/kiosk')), page.reload({ waitUntil: 'commit' })]);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('token')), null);
  expectStatuses(problems, 401);
});

test('the stores largest first with names as text, the saved choice, and the bundle settings of the chosen store', async (t) => {
  let album = { album_id: 'alb 1' };
  // The central server's public stores, which the store list route reads.
  const stores = [
    { location: 's5', display_name: '다섯', item_count: 5 },
    { location: 's12', display_name: HOSTILE_NAME, item_count: 12 },
    { location: 's0', display_name: '영', item_count: 0 },
    { location: 's5b', display_name: '', item_count: 5 },
  ];
  const services = await startServices(t, () => [200, album],
    (req) => (req.url === '/api/public/stores' ? [200, { success: true, stores }] : undefined));
  const admin = await startAdmin(t, {
    pin: PIN, config: services.config, settings: { location: 'home', kiosk_album_location: 's5' },
  });
  const { page, context, shot } = await openPage(t, admin, '/');
  const dialogs = watchDialogs(page);
  await loginTo(page, admin, '/admin/kiosk', PIN);

  const options = page.locator('#store option');
  await options.nth(1).waitFor({ state: 'attached' });
  // Equal counts keep the server's order; a store without a name shows its code.
  assert.deepEqual(await options.allTextContents(),
    ['— 기기 location 사용 (home) —', `${HOSTILE_NAME} (12개)`, '다섯 (5개)', 's5b (5개)', '영 (0개)']);
  assert.deepEqual(await options.evaluateAll((list) => list.map((o) => o.value)), ['', 's12', 's5', 's5b', 's0']);
  assert.equal(await page.inputValue('#store'), 's5');
  await shot('stores');

  await page.selectOption('#store', 's12');
  await page.click('#save');
  await page.locator('#msg.ok', { hasText: '앨범 매장 저장됨: s12' }).waitFor();
  assert.equal(settingsOf(admin).kiosk_album_location, 's12');

  // The bundle settings open in a new tab at the central server; the
  // caricature service is asked by the browser, without the token.
  const [tab] = await Promise.all([context.waitForEvent('page'), page.click('#bundle')]);
  // A new tab may still be blank when it is announced.
  const bundlePage = `${services.central.base}/caricature/bundle-settings/alb%201`;
  await tab.waitForURL(bundlePage, { waitUntil: 'commit' });
  assert.equal(tab.url(), bundlePage);
  assert.deepEqual(services.caricature.requests.map((r) => r.url), ['/api/caricature/bundle-config?location=s12']);
  assert.equal(services.caricature.requests[0].headers['x-auth-token'], undefined);

  // No album for the store.
  album = {};
  await page.click('#bundle');
  await page.locator('#msg.fail', { hasText: '앨범을 찾을 수 없습니다. 앨범 매장을 확인하세요.' }).waitFor();
  assert.equal(await page.locator('img').count(), 0);
  assert.deepEqual(dialogs, []);
});
