// The printers page: the profile list, the form and its presets, and what
// the page sends.
import { test } from 'node:test';
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  HOSTILE_NAME, assertInViewport, expectStatuses, loginFrom, loginTo, openPage, startAdmin, startPeer, watchDialogs,
} from './harness.mjs';

const PIN = '2468';

const serial = (port) => ({ kind: 'serial', com_port: port, baud_rate: 115200, data_bits: 8, parity: 'none', stop_bits: 1, flow_control: 'none' });
const profile = (fields) => ({
  name: '', model: 'bixolon_srp350iii', enabled: true, print_width: 520, print_height: 0,
  connection: serial('COM7'), builtin: false, accepted_paper_types: null, ...fields,
});

const PRINTERS = {
  printers: [
    profile({ id: 'builtin-bixolon-srp350iii', name: HOSTILE_NAME, builtin: true, enabled: false }),
    profile({
      id: 'photo', name: '사진 인화기', model: 'dnp_ds620', print_width: 1200, print_height: 1800, enabled: false,
      connection: { kind: 'win_system', printer_name: 'Removed DS620' }, accepted_paper_types: ['ds620'],
    }),
    profile({ id: HOSTILE_NAME, name: '계산대 A', connection: serial('COM3'), accepted_paper_types: ['small', 'narrow'] }),
  ],
};

// The machine's printers as the Windows list shows them: a fixed list in
// place of the installed ones, which a test cannot choose.
async function fixWindowsPrinters(page, admin, names) {
  await page.route(`${admin.base}/api/windows-printers`, (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ printers: names }) }));
}

// The JSON bodies the page sends to the profile routes.
function recordBodies(page) {
  const sent = [];
  page.on('request', (req) => {
    if (req.url().includes('/api/printers') && ['POST', 'PUT'].includes(req.method()) && req.postData()) {
      sent.push({ method: req.method(), path: new URL(req.url()).pathname, body: JSON.parse(req.postData()), token: req.headers()['x-auth-token'] });
    }
  });
  return sent;
}

const storedProfile = (admin, id) =>
  JSON.parse(fs.readFileSync(path.join(admin.dataDir, 'printers.json'), 'utf8')).printers.find((p) => p.id === id);

test('the guard, the list with names as text, a disabled win_system edit, toggle and a 401', async (t) => {
  const admin = await startAdmin(t, { pin: PIN, files: { 'printers.json': JSON.stringify(PRINTERS) } });
  const { page, shot, problems } = await openPage(t, admin, '/admin/printers');
  const dialogs = watchDialogs(page);
  // No token: straight back to the start page.
  await page.waitForURL(loginFrom(admin, '/admin/printers'));

  const token = await loginTo(page, admin, '/admin/printers', PIN);
  assert.equal(await page.title(), 'LumiVista Printers');
  const rows = page.locator('#list tbody tr');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 3);

  // Names and ids from the store are text: no element made, nothing run.
  const builtin = rows.nth(0);
  assert.equal(await builtin.locator('td').nth(1).textContent(), HOSTILE_NAME + '기본');
  assert.equal(await rows.nth(2).locator('td').first().textContent(), HOSTILE_NAME);
  assert.equal(await page.locator('#list img').count(), 0);
  // The built-in profile has its badge and no delete button; the others do.
  assert.equal(await builtin.locator('.badge.builtin').textContent(), '기본');
  assert.deepEqual(await builtin.locator('button').allTextContents(), ['ON', '테스트', '편집']);
  assert.deepEqual(await rows.nth(2).locator('button').allTextContents(), ['OFF', '테스트', '편집', '삭제']);
  assert.equal(await rows.nth(1).locator('td').nth(3).textContent(), 'Windows: Removed DS620');
  assert.equal(await rows.nth(2).locator('td').nth(4).textContent(), 'small,narrow');
  assert.equal(await rows.nth(0).locator('td').nth(4).textContent(), '*');
  await shot('list');

  // Editing the disabled win_system profile whose printer is gone: the
  // printer is offered first and chosen; the save keeps the profile off.
  const sent = recordBodies(page);
  await fixWindowsPrinters(page, admin, ['Office Laser', 'Label Printer']);
  await rows.nth(1).getByRole('button', { name: '편집' }).click();
  await page.locator('#f_system option', { hasText: 'Office Laser' }).waitFor({ state: 'attached' });
  assert.deepEqual(await page.locator('#f_system option').allTextContents(), ['Removed DS620', 'Office Laser', 'Label Printer']);
  assert.equal(await page.inputValue('#f_system'), 'Removed DS620');
  assert.equal(await page.locator('#f_id').getAttribute('readonly'), '');
  assert.equal(await page.locator('#formTitle').textContent(), '프린터 수정');
  await shot('edit-win-system');
  await page.getByRole('button', { name: '저장', exact: true }).click();
  await page.locator('#msg', { hasText: '저장 완료' }).waitFor();
  assert.equal(sent.length, 1);
  assert.equal(sent[0].method, 'PUT');
  assert.equal(sent[0].path, '/api/printers/photo');
  assert.equal(sent[0].token, token);
  assert.deepEqual(sent[0].body, {
    id: 'photo', name: '사진 인화기', model: 'dnp_ds620', enabled: false, print_width: 1200, print_height: 1800,
    connection: { kind: 'win_system', printer_name: 'Removed DS620' }, accepted_paper_types: ['ds620'],
  });
  assert.equal(storedProfile(admin, 'photo').enabled, false);

  // Toggle by the id, which is URI-encoded into the path.
  await rows.nth(2).getByRole('button', { name: 'OFF' }).click();
  await page.locator('#msg', { hasText: 'enabled=false' }).waitFor();
  assert.equal(storedProfile(admin, HOSTILE_NAME).enabled, false);

  // The token only goes to the page's own origin.
  const other = await startPeer(t, () => [200, {}]);
  await page.evaluate((url) => fetch(url).then((r) => r.json()), `${other.base}/probe`);
  assert.equal(other.requests.length, 1);
  assert.equal(other.requests[0].headers['x-auth-token'], undefined);

  // A token the server no longer knows: the page leaves for the start page
  // as it opens, before anything can be typed, and the token is gone.
  await page.evaluate(() => sessionStorage.setItem('token', '0123456789abcdef'));
  await Promise.all([page.waitForURL(loginFrom(admin, '/admin/printers')), page.reload({ waitUntil: 'commit' })]);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('token')), null);
  expectStatuses(problems, 401);
  assert.deepEqual(dialogs, []);
});

test('the add form: presets per model, the kind switch, and the bodies sent', async (t) => {
  const admin = await startAdmin(t, { pin: PIN, files: { 'printers.json': JSON.stringify({ printers: [] }) } });
  const { page, shot, problems } = await openPage(t, admin, '/');
  await loginTo(page, admin, '/admin/printers', PIN);
  // The store starts with its built-in profile.
  await page.locator('#list tbody tr').first().waitFor();
  await fixWindowsPrinters(page, admin, ['Office Laser']);
  const sent = recordBodies(page);

  await page.click('#add');
  assert.equal(await page.locator('#formTitle').textContent(), '프린터 추가');
  const form = async () => ({
    width: await page.inputValue('#f_width'), height: await page.inputValue('#f_height'), kind: await page.inputValue('#f_kind'),
    shown: await page.locator('.section.shown').getAttribute('data-kind'),
  });
  assert.deepEqual(await form(), { width: '520', height: '0', kind: 'serial', shown: 'serial' });
  assert.equal(await page.inputValue('#f_com'), 'COM7');
  assert.equal(await page.inputValue('#f_baud'), '115200');
  await shot('add');

  const presets = [
    ['bixolon_spp_r200', { width: '384', height: '0', kind: 'serial', shown: 'serial' }],
    ['bixolon_slp_dx423', { width: '1200', height: '1800', kind: 'win_spooler', shown: 'win_spooler' }],
    ['generic_escpos', { width: '576', height: '0', kind: 'win_spooler', shown: 'win_spooler' }],
    ['dnp_ds620', { width: '1200', height: '1800', kind: 'win_system', shown: 'win_system' }],
    ['bixolon_srp350iii', { width: '520', height: '0', kind: 'win_system', shown: 'win_system' }],
    ['windows_generic', { width: '576', height: '0', kind: 'win_system', shown: 'win_system' }],
  ];
  for (const [model, expected] of presets) {
    await page.selectOption('#f_model', model);
    assert.deepEqual(await form(), expected, model);
  }
  // The win_system section loaded the machine's list.
  assert.deepEqual(await page.locator('#f_system option').allTextContents(), ['Office Laser']);

  // No id: nothing is sent, and the dialog says why beside its buttons.
  await page.getByRole('button', { name: '저장', exact: true }).click();
  const formMsg = page.locator('#form #formMsg.fail');
  await formMsg.filter({ hasText: 'id 필수' }).waitFor();
  await assertInViewport(page, formMsg);
  await shot('add-without-id');

  // A serial receipt printer: no tick is null, empty sizes are 576 and 0.
  await page.fill('#f_id', ' till-1 ');
  await page.fill('#f_name', ' 계산대 A ');
  await page.selectOption('#f_model', 'generic_escpos');
  await page.selectOption('#f_kind', 'serial');
  await page.fill('#f_width', '');
  await page.fill('#f_height', '');
  await page.fill('#f_com', 'COM4');
  await page.selectOption('#f_baud', '9600');
  await page.selectOption('#f_flow', 'hardware');
  await page.getByRole('button', { name: '저장', exact: true }).click();
  await page.locator('#msg', { hasText: '저장 완료' }).waitFor();
  await page.locator('#list tbody tr', { hasText: 'till-1' }).waitFor();

  // A ticket printer: "narrow" among the paper types, a win_spooler name trimmed.
  await page.click('#add');
  await page.fill('#f_id', 'tickets');
  await page.fill('#f_name', '번호표');
  await page.selectOption('#f_kind', 'win_spooler');
  await page.fill('#f_spooler', '  BIXOLON SRP-350III  ');
  await page.check('#papers input[value=narrow]');
  await page.check('#papers input[value=small]');
  await page.getByRole('button', { name: '저장', exact: true }).click();
  await page.locator('#list tbody tr', { hasText: 'tickets' }).waitFor();

  // A profile without a name, then the same id again: the server's
  // refusals reach the operator and the form stays open.
  await page.click('#add');
  await page.fill('#f_id', 'tickets');
  await page.getByRole('button', { name: '저장', exact: true }).click();
  await formMsg.filter({ hasText: '실패: name 은 필수입니다' }).waitFor();
  await page.fill('#f_name', '중복');
  await page.getByRole('button', { name: '저장', exact: true }).click();
  await formMsg.filter({ hasText: "실패: id 'tickets' 이미 존재" }).waitFor();
  await assertInViewport(page, formMsg);
  assert.equal(await page.locator('#overlay').isVisible(), true);
  await page.click('#cancel');
  expectStatuses(problems, 400, 409);

  assert.deepEqual(sent.map((s) => [s.method, s.path, s.body]), [
    ['POST', '/api/printers', {
      id: 'till-1', name: '계산대 A', model: 'generic_escpos', enabled: true, print_width: 576, print_height: 0,
      connection: { kind: 'serial', com_port: 'COM4', baud_rate: 9600, data_bits: 8, parity: 'none', stop_bits: 1, flow_control: 'hardware' },
      accepted_paper_types: null,
    }],
    ['POST', '/api/printers', {
      id: 'tickets', name: '번호표', model: 'bixolon_srp350iii', enabled: true, print_width: 520, print_height: 0,
      connection: { kind: 'win_spooler', printer_name: 'BIXOLON SRP-350III' }, accepted_paper_types: ['small', 'narrow'],
    }],
    ['POST', '/api/printers', {
      id: 'tickets', name: '', model: 'bixolon_srp350iii', enabled: true, print_width: 520, print_height: 0,
      connection: { kind: 'serial', com_port: 'COM7', baud_rate: 115200, data_bits: 8, parity: 'none', stop_bits: 1, flow_control: 'none' },
      accepted_paper_types: null,
    }],
    ['POST', '/api/printers', {
      id: 'tickets', name: '중복', model: 'bixolon_srp350iii', enabled: true, print_width: 520, print_height: 0,
      connection: { kind: 'serial', com_port: 'COM7', baud_rate: 115200, data_bits: 8, parity: 'none', stop_bits: 1, flow_control: 'none' },
      accepted_paper_types: null,
    }],
  ]);
  assert.equal(storedProfile(admin, 'till-1').accepted_paper_types, null);

  // Delete after the confirmation.
  const dialogs = watchDialogs(page);
  await page.locator('#list tbody tr', { hasText: 'till-1' }).getByRole('button', { name: '삭제' }).click();
  await page.locator('#msg', { hasText: '삭제 완료' }).waitFor();
  assert.deepEqual(dialogs, [{ type: 'confirm', message: '프린터 "till-1" 삭제?' }]);
  assert.equal(storedProfile(admin, 'till-1'), undefined);
  await shot('after-delete');
});

test('an edited Windows-printer profile keeps its printer when the list is empty or cannot be had', async (t) => {
  const admin = await startAdmin(t, { pin: PIN, files: { 'printers.json': JSON.stringify(PRINTERS) } });
  const { page, shot, problems } = await openPage(t, admin, '/');
  await loginTo(page, admin, '/admin/printers', PIN);
  const row = page.locator('#list tbody tr[data-id="photo"]');
  await row.waitFor();
  const sent = recordBodies(page);
  const cases = [
    ['empty', { contentType: 'application/json', body: '{"printers":[]}' }, '프린터 없음 (프린터 설치 후 새로고침)'],
    ['failed', { status: 500, contentType: 'application/json', body: '{"error":"PowerShell 실행 실패"}' },
      '불러오기 실패 (아래 참고)'],
  ];
  for (const [name, answer, notice] of cases) {
    await page.route(`${admin.base}/api/windows-printers`, (route) => route.fulfill(answer));
    await row.getByRole('button', { name: '편집' }).click();
    await page.locator('#f_system option', { hasText: notice }).waitFor({ state: 'attached' });
    assert.deepEqual(await page.locator('#f_system option').allTextContents(), ['Removed DS620', notice], name);
    assert.equal(await page.inputValue('#f_system'), 'Removed DS620', name);
    // A refresh with the list still out keeps it too.
    await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/windows-printers')), page.click('#refresh')]);
    await page.locator('#f_system option', { hasText: notice }).waitFor({ state: 'attached' });
    assert.equal(await page.inputValue('#f_system'), 'Removed DS620', name);
    await shot(`edit-${name}-list`);
    await page.getByRole('button', { name: '저장', exact: true }).click();
    await page.locator('#overlay').waitFor({ state: 'hidden' });
    await page.unroute(`${admin.base}/api/windows-printers`);
  }
  assert.deepEqual(sent.map((s) => s.body.connection), Array(2).fill({ kind: 'win_system', printer_name: 'Removed DS620' }));
  assert.deepEqual(storedProfile(admin, 'photo').connection, { kind: 'win_system', printer_name: 'Removed DS620' });
  expectStatuses(problems, 500, 500);
});

// The machine's printers through the program's own route, from the tests'
// CUPS daemon reached at a name the test points there: while nothing
// answers at that name the list could not be had, which the page says,
// offering no printer and saving none; once the daemon answers, a refresh
// offers its queue.
test('a printer list the spooler could not give is a load failure, and its queue once it answers', async (t) => {
  const daemon = process.env.CUPS_SERVER;
  assert.ok(daemon, 'CUPS_SERVER is not set: run the tests through scripts/test, which starts a private CUPS daemon');
  const away = fs.mkdtempSync(path.join(os.tmpdir(), 'lv-spooler-'));
  const spooler = path.join(away, 'cups.sock');
  const queue = `lv-browser-${process.pid}`;
  const lpadmin = (...args) => spawnSync('lpadmin', args, { env: { ...process.env, CUPS_SERVER: daemon }, encoding: 'utf8' });
  t.after(() => {
    lpadmin('-x', queue);
    fs.rmSync(away, { recursive: true, force: true });
  });
  const admin = await startAdmin(t, { pin: PIN, env: { CUPS_SERVER: spooler } });
  const { page, shot, problems } = await openPage(t, admin, '/');
  await loginTo(page, admin, '/admin/printers', PIN);
  await page.locator('#list tbody tr').first().waitFor();

  const listed = () => page.waitForResponse((r) => r.url().endsWith('/api/windows-printers'));
  await page.click('#add');
  const [failed] = await Promise.all([listed(), page.selectOption('#f_model', 'windows_generic')]);
  assert.equal(failed.status(), 503);
  assert.equal((await failed.json()).error, `CUPS 프린터 목록 조회 실패: ${spooler} 에 연결할 수 없음`);
  const notice = '불러오기 실패 (아래 참고)';
  await page.locator('#f_system option', { hasText: notice }).waitFor({ state: 'attached' });
  assert.deepEqual(await page.locator('#f_system option').allTextContents(), [notice]);
  assert.equal(await page.inputValue('#f_system'), '');
  // The whole of it, with the reason, where a phone's width still shows it.
  const note = page.locator('#systemNote.failed');
  assert.equal(await note.textContent(),
    `목록을 불러오지 못했습니다: CUPS 프린터 목록 조회 실패: ${spooler} 에 연결할 수 없음 — 새로고침 버튼을 누르세요.`);
  await assertInViewport(page, note);
  await page.fill('#f_id', 'office');
  await page.fill('#f_name', '사무실');
  await page.getByRole('button', { name: '저장', exact: true }).click();
  await page.locator('#form #formMsg.fail', { hasText: '프린터를 선택하세요' }).waitFor();
  await shot('windows-list-failed');

  const made = lpadmin('-p', queue, '-v', 'socket://127.0.0.1:9', '-E', '-m', 'raw');
  assert.equal(made.status, 0, made.stderr);
  fs.symlinkSync(daemon, spooler);
  const [answered] = await Promise.all([listed(), page.click('#refresh')]);
  assert.equal(answered.status(), 200);
  await page.locator('#f_system option', { hasText: queue }).waitFor({ state: 'attached' });
  assert.equal(await page.locator('#systemNote.failed').count(), 0);
  assert.ok((await page.locator('#f_system option').allTextContents()).includes(queue));
  await page.selectOption('#f_system', queue);
  await page.getByRole('button', { name: '저장', exact: true }).click();
  await page.locator('#msg', { hasText: '저장 완료' }).waitFor();
  assert.deepEqual(storedProfile(admin, 'office').connection, { kind: 'win_system', printer_name: queue });
  expectStatuses(problems, 503);
});
