// The help-image page: the preview of the stored image, its deletion, and
// the checks the page makes before it uploads anything.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { HOSTILE_NAME, expectStatuses, loginFrom, loginTo, openPage, solidPng, startAdmin, watchDialogs } from './harness.mjs';

const PIN = '2468';
const MiB = 1024 * 1024;

// A file of `size` bytes in `folder` starting with `head`, the rest a hole:
// the page is given a big file by its path, not its bytes through the
// browser's protocol, which takes long on a loaded machine.
function sparseFile(folder, name, head, size) {
  const file = path.join(folder, name);
  fs.writeFileSync(file, head);
  fs.truncateSync(file, size);
  return file;
}

// The requests the page sends to the upload route.
function recordUploads(page) {
  const sent = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname === '/api/help-image/upload') sent.push({ ext: url.searchParams.get('ext'), type: req.headers()['content-type'] });
  });
  return sent;
}

test('the guard, the stored image with its name, and its deletion', async (t) => {
  const admin = await startAdmin(t, {
    pin: PIN,
    settings: { help_image_filename: 'guide.png' },
    files: { 'help_images/guide.png': await solidPng(640, 200, [255, 152, 0]) },
  });
  const { page, shot } = await openPage(t, admin, '/admin/help-images');
  await page.waitForURL(loginFrom(admin, '/admin/help-images'));

  await loginTo(page, admin, '/admin/help-images', PIN);
  assert.equal(await page.title(), 'LumiVista 설명 이미지');
  const img = page.locator('#preview img');
  await img.waitFor();
  // The address names the image and the moment, so a replaced image is not
  // taken from the cache; the picture itself loaded.
  assert.match(await img.getAttribute('src'), /^\/help-images\/guide\.png\?t=\d{13}$/);
  await page.waitForFunction(() => document.querySelector('#preview img').naturalWidth === 640);
  assert.equal(await page.locator('#info').textContent(), '파일명: guide.png');
  assert.equal(await page.locator('#delete').isVisible(), true);
  await shot('with-image');

  const dialogs = watchDialogs(page);
  await page.click('#delete');
  await page.locator('#msg', { hasText: '삭제됨' }).waitFor();
  await page.locator('#preview', { hasText: '등록된 안내 이미지가 없습니다.' }).waitFor();
  assert.deepEqual(dialogs, [{ type: 'confirm', message: '등록된 안내 이미지를 삭제하시겠습니까?' }]);
  assert.equal(await page.locator('#info').textContent(), '');
  assert.equal(await page.locator('#delete').isVisible(), false);
  assert.equal(fs.existsSync(path.join(admin.dataDir, 'help_images', 'guide.png')), false);
  assert.equal(JSON.parse(fs.readFileSync(path.join(admin.dataDir, 'display_settings.json'), 'utf8')).help_image_filename, null);
  await shot('deleted');
});

test('files the page refuses before sending (none chosen, not a picture type, over 10 MiB), a refusal shown as text, a failed load by its status', async (t) => {
  const admin = await startAdmin(t, { pin: PIN });
  const { page, shot, problems } = await openPage(t, admin, '/');
  const dialogs = watchDialogs(page);
  await loginTo(page, admin, '/admin/help-images', PIN);
  await page.locator('#preview', { hasText: '등록된 안내 이미지가 없습니다.' }).waitFor();
  const sent = recordUploads(page);

  const refused = [
    [null, '파일을 선택하세요'],
    [{ name: 'guide.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') }, 'PNG/JPG/WebP 만 허용'],
    [{ name: 'guide', mimeType: 'application/octet-stream', buffer: Buffer.from('x') }, 'PNG/JPG/WebP 만 허용'],
    [sparseFile(admin.root, 'big.png', Buffer.alloc(0), 10 * MiB + 1), '10MB 이하 파일만 업로드 가능합니다'],
  ];
  for (const [file, message] of refused) {
    await page.setInputFiles('#file', file ? [file] : []);
    await page.click('#upload');
    await page.locator('#msg.fail', { hasText: message }).waitFor();
    if (message.startsWith('10MB')) await shot('refused');
    // Hidden again, so the next refusal is a message of its own.
    await page.evaluate(() => { document.getElementById('msg').className = 'msg'; });
  }
  assert.deepEqual(sent, []);

  // A refusal's text is shown as text.
  await page.route(`${admin.base}/api/help-image/upload?ext=png`, (route) =>
    route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ ok: false, error: HOSTILE_NAME }) }));
  await page.setInputFiles('#file', [{ name: 'a.png', mimeType: 'image/png', buffer: await solidPng(4, 4, [0, 0, 0]) }]);
  await page.click('#upload');
  await page.locator('#msg.fail', { hasText: `업로드 실패: ${HOSTILE_NAME}` }).waitFor();
  assert.equal(await page.locator('img').count(), 0);

  // A load answered 503 with no body (a failure of the moment) says so by
  // its status, not by the parser's complaint.
  await page.route(`${admin.base}/api/help-image`, (route) => route.fulfill({ status: 503, body: '' }));
  await page.reload();
  await page.locator('#msg.fail', { hasText: '로드 실패: 503' }).waitFor();
  assert.equal(await page.locator('#preview').textContent(), '안내 이미지를 불러오지 못했습니다 — 새로고침하세요.');
  await shot('load-failed');
  assert.deepEqual(dialogs, []);
  expectStatuses(problems, 400, 503);
});

test('uploads: the extension from the name or the type, the new picture shown under the same name, exactly 10 MiB taken', async (t) => {
  const admin = await startAdmin(t, { pin: PIN });
  const { page, shot } = await openPage(t, admin, '/');
  await loginTo(page, admin, '/admin/help-images', PIN);
  await page.locator('#preview', { hasText: '등록된 안내 이미지가 없습니다.' }).waitFor();
  const sent = recordUploads(page);
  const guides = () => fs.readdirSync(path.join(admin.dataDir, 'help_images')).sort();
  const shownWidth = (width) => page.waitForFunction(
    (w) => document.querySelector('#preview img')?.naturalWidth === w, width);

  const upload = async (file, size) => {
    await page.setInputFiles('#file', [file]);
    await page.click('#upload');
    await page.locator('#msg.ok', { hasText: `업로드 성공 (${size} bytes)` }).waitFor();
    assert.equal(await page.inputValue('#file'), '');
    await page.evaluate(() => { document.getElementById('msg').className = 'msg'; });
  };

  const orange = await solidPng(640, 200, [255, 152, 0]);
  await upload({ name: 'Guide.PNG', mimeType: 'image/png', buffer: orange }, orange.length);
  await shownWidth(640);
  assert.equal(await page.locator('#info').textContent(), '파일명: guide.png');
  assert.deepEqual(guides(), ['guide.png']);

  // No dot in the name: the type decides; the other guide goes.
  const green = await solidPng(320, 240, [76, 175, 80]);
  await upload({ name: 'guide', mimeType: 'image/jpeg', buffer: green }, green.length);
  await page.locator('#info', { hasText: '파일명: guide.jpg' }).waitFor();
  assert.deepEqual(guides(), ['guide.jpg']);

  // The same name again with another picture: the preview shows the new one.
  const blue = await solidPng(300, 300, [33, 150, 243]);
  await upload({ name: 'a.png', mimeType: 'image/png', buffer: orange }, orange.length);
  await shownWidth(640);
  await upload({ name: 'b.png', mimeType: 'image/png', buffer: blue }, blue.length);
  await shownWidth(300);
  await shot('replaced');

  // The limit itself is taken.
  await upload(sparseFile(admin.root, 'big.webp', blue, 10 * MiB), 10 * MiB);
  assert.deepEqual(sent.map((s) => [s.ext, s.type]), [
    ['png', 'application/octet-stream'], ['jpg', 'application/octet-stream'], ['png', 'application/octet-stream'],
    ['png', 'application/octet-stream'], ['webp', 'application/octet-stream'],
  ]);
  assert.deepEqual(guides(), ['guide.webp']);
  assert.equal(fs.statSync(path.join(admin.dataDir, 'help_images', 'guide.webp')).size, 10 * MiB);
});
