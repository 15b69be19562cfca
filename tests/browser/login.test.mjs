// The start page: the operator's PIN login.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { loginFrom, openPage, startAdmin } from './harness.mjs';

const PIN = '2468';

test('a wrong PIN is refused with the server message and the field emptied', async (t) => {
  const admin = await startAdmin(t, { pin: PIN });
  const { page, shot } = await openPage(t, admin, '/');
  assert.equal(await page.title(), 'LumiVista Login');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'pin');
  await shot('start');

  await page.fill('#pin', '1357');
  await page.click('button');
  await page.locator('#error', { hasText: '잘못된 PIN' }).waitFor();
  assert.equal(await page.inputValue('#pin'), '');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('token')), null);
  await shot('wrong-pin');
});

test('the right PIN stores a token that opens protected routes and moves on to /admin', async (t) => {
  const admin = await startAdmin(t, { pin: PIN });
  const { page } = await openPage(t, admin, '/');

  await page.fill('#pin', PIN);
  await Promise.all([page.waitForURL(`${admin.base}/admin`), page.press('#pin', 'Enter')]);
  const token = await page.evaluate(() => sessionStorage.getItem('token'));
  assert.match(token, /^[0-9a-f]{16}$/);
  // The administration page stays: its token is taken.
  await page.locator('#footer', { hasText: '(?)' }).waitFor();
  assert.equal(page.url(), `${admin.base}/admin`);

  // A protected path: refused without the token, answered with it.
  const without = await fetch(`${admin.base}/api/settings`);
  const withToken = await fetch(`${admin.base}/api/settings`, { headers: { 'X-Auth-Token': token } });
  assert.equal(without.status, 401);
  assert.equal(withToken.status, 200);
});

test('after the login the tab returns to the operator page that sent it there, and only to one of those', async (t) => {
  const admin = await startAdmin(t, { pin: PIN });
  // The kiosk's gear leads to the kiosk administration, whose guard asks
  // for the PIN first.
  const { page, shot } = await openPage(t, admin, '/admin/kiosk');
  await page.waitForURL(loginFrom(admin, '/admin/kiosk'));
  await shot('login-for-kiosk-admin');
  await page.fill('#pin', PIN);
  await Promise.all([page.waitForURL(`${admin.base}/admin/kiosk`), page.press('#pin', 'Enter')]);
  assert.equal(await page.title(), '키오스크 스타일 설정 — LumiVista');

  // A "next" elsewhere, even on this host, is never followed.
  const cases = [
    ['//other.example/', '/admin'],
    ['http://other.example/admin', '/admin'],
    ['/\\other.example/admin', '/admin'],
    ['javascript:alert(1)', '/admin'],
    ['/kiosk', '/admin'],
    ['/admin/../kiosk', '/admin'],
    ['/administrator', '/admin'],
    ['/settings', '/settings'],
    ['/admin/printers', '/admin/printers'],
  ];
  for (const [next, landing] of cases) {
    await page.goto(`${admin.base}/?next=${encodeURIComponent(next)}`);
    await page.fill('#pin', PIN);
    await Promise.all([page.waitForURL(`${admin.base}${landing}`), page.press('#pin', 'Enter')]);
  }
});

test('a login while no PIN is set says so', async (t) => {
  const admin = await startAdmin(t);
  const { page, shot } = await openPage(t, admin, '/');
  await page.fill('#pin', '0000');
  await page.click('button');
  await page.locator('#error', { hasText: 'PIN 미설정' }).waitFor();
  await shot('no-pin');
  assert.ok(admin.log.some((line) => line.includes('lumivista-setpin.exe')), admin.log.join('\n'));
});
