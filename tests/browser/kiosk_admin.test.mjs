// The kiosk administration page: the album store of the kiosk and the
// opener of the central server's bundle settings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { expectStatuses, loginTo, openPage, startAdmin, startPeer } from './harness.mjs';

const PIN = '2468';

const settingsOf = (admin) => JSON.parse(fs.readFileSync(path.join(admin.dataDir, 'display_settings.json'), 'utf8'));

// The caricature service and the central server, each a peer of its own.
async function startServices(t, caricatureHandler) {
  const caricature = await startPeer(t, caricatureHandler);
  const central = await startPeer(t, () => [404, { error: 'not found' }]);
  const config = `[caricature]\nbase_url = "${caricature.base}/api/caricature"\n\n[central]\nbase_url = "${central.base}"\n`;
  return { caricature, central, config };
}

test('the guard, a failed store load keeps the default entry, and saving it sends the empty location', async (t) => {
  const services = await startServices(t, () => [200, { album_id: 'a-1' }]);
  const admin = await startAdmin(t, {
    pin: PIN, config: services.config, settings: { kiosk_album_location: 'old-store' },
  });
  const { page, shot, problems } = await openPage(t, admin, '/admin/kiosk');
  await page.waitForURL(`${admin.base}/`);
  // The store list fails to load.
  await page.route(`${admin.base}/api/kiosk/stores`, (route) => route.fulfill({ status: 404, body: '' }));

  const token = await loginTo(page, admin, '/admin/kiosk', PIN);
  assert.equal(await page.title(), '키오스크 스타일 설정 — LumiVista');
  // The single default entry stays, and no error is shown for it.
  await page.waitForLoadState('networkidle');
  assert.deepEqual(await page.locator('#store option').allTextContents(), ['— 기기 location 사용 —']);
  assert.equal(await page.locator('#msg').isVisible(), false);
  expectStatuses(problems, 404);

  // No store chosen and no device location: nothing is asked.
  await page.click('#bundle');
  await page.locator('#msg.fail', { hasText: '먼저 앨범 매장을 선택·저장하세요' }).waitFor();
  assert.equal(services.caricature.requests.length, 0);

  const saves = [];
  page.on('request', (req) => {
    if (req.method() === 'POST') saves.push({ body: req.postData(), token: req.headers()['x-auth-token'] });
  });
  await page.click('#save');
  await page.locator('#msg.ok', { hasText: '앨범 매장 저장됨: (기기 location 사용)' }).waitFor();
  assert.deepEqual(saves, [{ body: '{"location":""}', token }]);
  assert.equal(settingsOf(admin).kiosk_album_location, '');
  await shot('default-store');
});
