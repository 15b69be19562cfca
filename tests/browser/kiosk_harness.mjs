// The kiosk page's browser tests: the real web administration behind the
// fake style and caricature services (lumivista-fake-style-host), Chromium
// with a fake camera at the kiosk's 1080 x 1920, and the page clock paused
// from the first script on, so every timer of the page runs only when a
// test moves the clock.
import { spawn, spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

import { BASE_CONFIG, launchGuarded, outputFolder, safeName, startAdmin, stillClockAt } from './harness.mjs';

const binDir = process.env.LUMIVISTA_BIN_DIR;

export const kioskScreen = { width: 1080, height: 1920 };

export const STYLES = [
  { style_id: 'cartoon', style_name: '만화', emoji: '🎨' },
  { style_id: 'watercolor', style_name: '수채화', emoji: '🖼️' },
  { style_id: 'sketch', style_name: '연필 스케치', emoji: '✏️' },
  { style_id: 'anime', style_name: '애니메이션', emoji: '⭐' },
];

// A text that runs script if it is ever inserted as markup.
export const HOSTILE = '<img src=x onerror=alert(1)>';

// Reply of a fake service: JSON of `body` unless it is text already.
export function reply(status, body, extra = {}) {
  return { status, body: typeof body === 'string' ? body : JSON.stringify(body), ...extra };
}

// Starts the fake services; `command(obj)` sends one scripting line.
async function startFakes(t) {
  assert.ok(binDir, 'LUMIVISTA_BIN_DIR names the folder of the built programs');
  const child = spawn(path.join(binDir, 'lumivista-fake-style-host'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  let addresses = null;
  const first = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the fake services did not start within 20 s')), 20_000);
    lines.on('line', (line) => {
      if (!addresses) {
        addresses = JSON.parse(line);
        clearTimeout(timer);
        resolve();
        return;
      }
      waiting.shift()?.(line);
    });
    child.on('exit', (code) => reject(new Error(`the fake services ended (${code})`)));
  });
  await first;
  const exited = new Promise((resolve) => child.on('exit', resolve));
  t.after(async () => {
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
    await exited;
    clearTimeout(timer);
  });
  const command = async (obj) => {
    const answer = new Promise((resolve) => waiting.push(resolve));
    child.stdin.write(`${JSON.stringify(obj)}\n`);
    assert.equal(await answer, 'ok', JSON.stringify(obj));
  };
  return { ...addresses, command };
}

// The server and its fakes. `styles` is the style service's list; `labels`
// the ticket labels it hands out in turn, the last one for every later
// ticket (null: no label, so the server numbers the ticket itself).
export async function startKiosk(t, { styles = STYLES, labels, files } = {}) {
  // Browsers close before the servers stop (after-hooks run in the order
  // they were added), so no request of theirs is cut off.
  const closers = [];
  t.after(async () => {
    for (const close of closers) await close();
  });
  const fakes = await startFakes(t);
  const script = (peer, method, route, replies) => fakes.command({ script: { peer, method, route, replies } });
  await script('style', 'GET', '/styles', [reply(200, { data: { styles } })]);
  if (labels) {
    await script('style', 'POST', '/ticket/reserve',
      labels.map((l) => (l === null ? reply(404, 'no label') : reply(200, { data: { ticket_no: l } }))));
  }
  const config = BASE_CONFIG + [
    // The store code the style jobs send.
    '[push_print]', `server_url = "${fakes.origin}"`, 'location = "store-1"', '',
    '[central]', `base_url = "${fakes.origin}"`, '',
    '[style]', `base_url = "${fakes.style}"`, 'mail_domain = "kiosk.test"', '',
    '[caricature]', `base_url = "${fakes.caricature}"`, '',
  ].join('\n');
  const admin = await startAdmin(t, { config, files });
  return {
    ...admin,
    closers,
    fakes,
    script,
    // generate-and-print's answer for one style (default: a finished picture).
    generate: (styleId, r) => fakes.command({ generate: { style_id: styleId, reply: r } }),
  };
}

// Console errors the page is expected to cause: the chosen-style list has
// no route on the server (404, as the server's route table has it), and
// whatever a test adds.
const EXPECTED = [
  (msg) => /\/api\/kiosk\/styles-config$/.test(msg.location().url) && /404/.test(msg.text()),
];

// Opens the kiosk page in a fresh Chromium with a fake camera. `before(page,
// context)` runs before the page loads (routes, storage); `allow` lists
// further console errors to accept (functions of the console message).
export async function openKiosk(t, kiosk, { before, allow = [], viewport = kioskScreen } = {}) {
  const { browser, context, page, problems } = await launchGuarded({
    viewport,
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
    accept: (msg) => [...EXPECTED, ...allow].some((ok) => ok(msg)),
  });
  // Every request the page makes, with its body, in order.
  const requests = [];
  page.on('request', (req) => requests.push(req));
  // A message box would hold the page: record and close it.
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });

  const outDir = outputFolder(t);
  // Animations end where they stop; `animations: 'allow'` shows one midway.
  const shot = async (name, { animations = 'disabled' } = {}) => {
    const file = path.join(outDir, `${safeName(name)}.png`);
    await page.screenshot({ path: file, animations });
    return file;
  };
  const save = (name, bytes) => {
    const file = path.join(outDir, name);
    fs.writeFileSync(file, bytes);
    return file;
  };

  kiosk.closers.push(async () => {
    await browser.close();
    assert.deepEqual(problems, [], 'the page ran without console errors and stayed on 127.0.0.1');
  });

  await stillClockAt(page, new Date('2026-06-03T09:00:01Z'));
  if (before) await before(page, context);
  const load = async () => {
    const styles = page.waitForResponse((r) => r.url().endsWith('/api/kiosk/styles'));
    const stream = page.waitForRequest((r) => r.url().endsWith('/api/kiosk/queue/sse'));
    await page.goto(`${kiosk.base}/kiosk`);
    await Promise.all([styles, stream]);
    await ready();
  };
  // The panel has drawn its cards (or its empty text) and the camera has
  // shown frames for a moment (the first ones are black).
  const ready = async () => {
    await page.locator('#styleGrid > *').first().waitFor();
    await page.waitForFunction(() => document.getElementById('video').currentTime > 1
      || document.getElementById('hint').textContent.startsWith('카메라'));
  };
  await load();
  const reload = async () => {
    const styles = page.waitForResponse((r) => r.url().endsWith('/api/kiosk/styles'));
    await page.reload();
    await styles;
    await ready();
  };
  return { browser, context, page, shot, save, outDir, problems, requests, dialogs, reload };
}

// The parts of a multipart form body: name, filename, content type, bytes.
export function formParts(request) {
  const type = request.headers()['content-type'] ?? '';
  const m = /boundary=(?:"([^"]+)"|([^;]+))/.exec(type);
  assert.ok(m, `a multipart form: ${type}`);
  const boundary = Buffer.from(`--${m[1] ?? m[2]}`);
  const body = request.postDataBuffer();
  const parts = {};
  let at = body.indexOf(boundary);
  while (at >= 0) {
    const start = at + boundary.length;
    if (body.subarray(start, start + 2).toString() === '--') break;
    const next = body.indexOf(boundary, start);
    const chunk = body.subarray(start + 2, next - 2);  // after CRLF, before CRLF
    const split = chunk.indexOf('\r\n\r\n');
    const head = chunk.subarray(0, split).toString('utf8');
    const name = /name="([^"]*)"/.exec(head)[1];
    parts[name] = {
      filename: /filename="([^"]*)"/.exec(head)?.[1],
      type: /Content-Type: (.*)/i.exec(head)?.[1]?.trim(),
      bytes: chunk.subarray(split + 4),
      get text() { return this.bytes.toString('utf8'); },
    };
    at = next;
  }
  return parts;
}

// Width and height of a PNG or a baseline/progressive JPEG.
export function pictureSize(bytes) {
  if (bytes.subarray(1, 4).toString() === 'PNG') {
    return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
  }
  assert.equal(bytes.readUInt16BE(0), 0xffd8, 'a JPEG');
  let at = 2;
  while (at < bytes.length) {
    const marker = bytes.readUInt16BE(at);
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xffc0 && marker <= 0xffc2) {
      return { width: bytes.readUInt16BE(at + 7), height: bytes.readUInt16BE(at + 5) };
    }
    at += 2 + length;
  }
  throw new Error('no frame header in the JPEG');
}

// The job files in the print queue's pending folder.
export function pendingJobs(dataDir) {
  const folder = path.join(dataDir, 'pending');
  if (!fs.existsSync(folder)) return [];
  return fs.readdirSync(folder).filter((f) => f.endsWith('.json'))
    .map((f) => JSON.parse(fs.readFileSync(path.join(folder, f), 'utf8')));
}

// Waits (in real time) until `check` holds; the page clock does not move.
export async function until(check, what, ms = 10_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Sends a capture straight to the server, as another kiosk page would.
export async function postCapture(kiosk, styleId, { mode = 'fast' } = {}) {
  const form = new FormData();
  form.append('image', new Blob([fs.readFileSync(photoFile(kiosk))], { type: 'image/jpeg' }), 'capture.jpg');
  form.append('style_id', styleId);
  form.append('style_name', styleId);
  if (mode) form.append('mode', mode);
  const res = await fetch(`${kiosk.base}/api/kiosk/capture`, { method: 'POST', body: form });
  return res.json();
}

// A small grey photo, enough for the server's photo preparation; made once
// in the kiosk's own folder, which goes with the test.
function photoFile(kiosk) {
  const file = path.join(kiosk.root, 'capture-photo.jpg');
  if (!fs.existsSync(file)) {
    const made = spawnSync('convert', ['-size', '64x64', 'xc:gray60', file]);
    assert.equal(made.status, 0, `ImageMagick made the test photo: ${made.stderr}`);
  }
  return file;
}
