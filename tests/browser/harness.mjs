// Browser-test harness: the web administration on its own data folder and
// port, and Debian's Chromium driven by playwright-core.
//
// A page test:
//   import { test } from 'node:test';
//   import { startAdmin, openPage } from './harness.mjs';
//   test('what it shows', async (t) => {
//     const admin = await startAdmin(t, { pin: '2468' });   // stopped after the test
//     const { page, shot } = await openPage(t, admin, '/');  // closed after the test
//     ...
//     await shot('start');                                   // <output>/<test>/start.png
//   });
// Every request that is not to 127.0.0.1 is aborted and fails the test, and
// so does any console error or uncaught page error.
import { spawn, spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { chromium } from 'playwright-core';

const binDir = process.env.LUMIVISTA_BIN_DIR;
const outRoot = process.env.LUMIVISTA_BROWSER_OUT ?? path.join(os.tmpdir(), 'lumivista-browser-output');
export const chromiumPath = process.env.LUMIVISTA_CHROMIUM ?? '/usr/bin/chromium';

// A phone's screen, for the screenshots.
export const phone = { width: 390, height: 844 };


// The host's environment: its own data folder and temporary folder, no
// colours, no proxies, a recorder in place of a real power-off, and the
// tests' CUPS daemon as its spooler, as a kiosk has its own.
function adminEnv(root) {
  return {
    ...(process.env.CUPS_SERVER ? { CUPS_SERVER: process.env.CUPS_SERVER } : {}),
    PATH: process.env.PATH,
    HOME: root,
    ProgramData: path.join(root, 'pd'),
    TMPDIR: path.join(root, 'tmp'),
    NO_COLOR: '1',
    NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost',
    LUMIVISTA_POWER_COMMAND: '/bin/true',
  };
}

// Starts the web administration with a data folder of its own. `pin` sets
// the operator PIN first (through lumivista-setpin.exe); `files` maps paths
// inside the data folder to contents; `config` is the text of the
// config.toml in the host's working folder (its peers' addresses);
// `settings` are keys of display_settings.json set over the record the PIN
// was saved in (so they need `pin`); `env` adds variables of the host's own
// (CUPS_SERVER: the spooler it asks for the machine's printers).
export async function startAdmin(t, { pin, files = {}, config, settings, env: extra = {} } = {}) {
  assert.ok(binDir, 'LUMIVISTA_BIN_DIR names the folder of the built programs');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lv-browser-'));
  const env = { ...adminEnv(root), ...extra };
  const dataDir = path.join(env.ProgramData, 'LumiVista');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.mkdirSync(env.TMPDIR, { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(dataDir, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
  }
  if (config !== undefined) fs.writeFileSync(path.join(root, 'config.toml'), config);
  if (pin !== undefined) {
    const set = spawnSync(path.join(binDir, 'lumivista-setpin.exe'), { input: `${pin}\n`, env, encoding: 'utf8' });
    assert.equal(set.status, 0, `lumivista-setpin.exe failed: ${set.stderr}`);
  }
  if (settings !== undefined) {
    assert.ok(pin !== undefined, 'settings are set over the record that the PIN was saved in');
    const file = path.join(dataDir, 'display_settings.json');
    fs.writeFileSync(file, JSON.stringify({ ...JSON.parse(fs.readFileSync(file, 'utf8')), ...settings }, null, 2));
  }

  // The host runs from the temporary folder, so what it keeps beside its
  // executable (the display's pause marker) stays in there too.
  const host = path.join(root, 'lumivista-webadmin-host.exe');
  try {
    fs.linkSync(path.join(binDir, 'lumivista-webadmin-host.exe'), host);
  } catch {
    fs.copyFileSync(path.join(binDir, 'lumivista-webadmin-host.exe'), host);
    fs.chmodSync(host, 0o755);
  }
  const log = [];
  const hosts = [];
  const browsers = [];
  t.after(async () => {
    // The pages go first, so none of their requests meets a host that ended.
    await Promise.all(browsers.map((b) => b.close()));
    for (const run of hosts) await run.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });
  hosts.push(await startHost(host, root, env, log, 0));
  // A config.toml the host cannot read leaves it on the built-in addresses,
  // which are not on this machine.
  if (config !== undefined) {
    assert.ok(!log.some((line) => line.includes('설정 파일 로드 실패')), `the host read config.toml:\n${log.join('\n')}`);
  }
  const port = hosts[0].port;
  return {
    port, base: `http://127.0.0.1:${port}`, root, dataDir, log, browsers,
    stop: () => hosts.at(-1).stop(),
    // The server again on the same port and data folder, after stop().
    restart: async () => { hosts.push(await startHost(host, root, env, log, port)); },
  };
}

// One run of the host `host` in `root`; stop() ends it and waits.
async function startHost(host, root, env, log, wantedPort) {
  const args = wantedPort ? [String(wantedPort)] : [];
  const child = spawn(host, args, { cwd: root, env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no port within 20 s:\n${log.join('\n')}`)), 20_000);
    lines.on('line', (line) => {
      log.push(line);
      const m = /^listening (\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => reject(new Error(`host ended (${code}):\n${log.join('\n')}`)));
  });

  const exited = new Promise((resolve) => child.on('exit', resolve));
  let stopped = null;
  // Closing its input stops the host; it is ours, so ending it by pid is
  // the fallback.
  const stop = () => {
    stopped ??= (async () => {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    })();
    return stopped;
  };
  return { port, stop };
}

// A fresh Chromium whose page may reach 127.0.0.1 only. Every other request,
// console error (but those `accept(msg)` allows) and page error goes into
// `problems`. `args` are further Chromium switches.
export async function launchGuarded({ viewport, args = [], accept = () => false }) {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    // Chromium's own lookups of outside hosts go nowhere.
    args: [...args, '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost'],
  });
  const context = await browser.newContext({ viewport, locale: 'ko-KR' });
  const problems = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1') return route.continue();
    problems.push(`request to another host: ${url.href}`);
    return route.abort('blockedbyclient');
  });
  const page = await context.newPage();
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !accept(msg)) problems.push(`console error: ${msg.text()} (${msg.location().url})`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  return { browser, context, page, problems };
}

// Stops the page clock at `time`, from the page's first script on: its timers
// run only when the test moves the clock. The time is fixed first, so no
// wait between the calls puts the pause behind the clock; the last call lets
// the paused time move with the clock again.
export async function stillClockAt(page, time) {
  await page.clock.setFixedTime(time);
  await page.clock.pauseAt(time);
  await page.clock.setSystemTime(time);
}

// The test's own folder for screenshots and other output.
// Tests that end programs by image name for the whole user run only in a
// PID namespace of their own, where those programs can only be the test's
// (ctest starts every test through lumivista-own-pids). The skip reason
// where they cannot, false where they can: a test's `skip` option.
export function unlessOwnPids() {
  let why = '';
  if (process.env.LUMIVISTA_OWN_PIDS !== '1') {
    why = process.env.LUMIVISTA_NO_OWN_PIDS || 'not started through lumivista-own-pids (ctest does that)';
  } else if (path.basename(fs.readFileSync('/proc/1/cmdline', 'latin1').split('\0')[0]) !== 'lumivista-own-pids') {
    why = 'process 1 is not lumivista-own-pids, so this is not a PID namespace of its own';
  }
  return why ? `ends programs by image name, so it runs only in a PID namespace of its own: ${why}` : false;
}

export function outputFolder(t) {
  const outDir = path.join(outRoot, safeName(t.fullName ?? t.name));
  fs.mkdirSync(outDir, { recursive: true });
  return outDir;
}

export function safeName(text) {
  return text.replace(/[^A-Za-z0-9가-힣_-]+/g, '_').slice(0, 80);
}

// Opens `urlPath` of the server in a fresh browser at phone size.
export async function openPage(t, admin, urlPath, { viewport = phone } = {}) {
  const { browser, context, page, problems } = await launchGuarded({ viewport });
  admin.browsers.push(browser);
  const outDir = outputFolder(t);
  const shot = async (name) => {
    const file = path.join(outDir, `${safeName(name)}.png`);
    await page.screenshot({ path: file, fullPage: true });
    return file;
  };

  t.after(async () => {
    await browser.close();
    assert.deepEqual(problems, [], 'the page ran without console errors and stayed on 127.0.0.1');
  });
  await page.goto(admin.base + urlPath);
  return { browser, context, page, shot, outDir, problems };
}

// Logs in through the start page's own request and opens `urlPath` with the
// token in the tab's session storage, as after a login by hand.
export async function loginTo(page, admin, urlPath, pin) {
  const token = await page.evaluate(async (pin) => {
    const res = await fetch('/api/auth', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ pin }),
    });
    const reply = await res.json();
    sessionStorage.setItem('token', reply.token);
    return reply.token;
  }, pin);
  assert.match(token, /^[0-9a-f]{16}$/);
  await page.goto(admin.base + urlPath);
  return token;
}

// Where the token guard of the page at `from` sends a tab without a valid
// token: the start page, which returns to `from` after the login.
export const loginFrom = (admin, from) => `${admin.base}/?next=${encodeURIComponent(from)}`;

// Fails unless the element lies wholly inside the page's viewport as the
// page is scrolled now (a message drawn above the screen is not seen).
export async function assertInViewport(page, locator) {
  const box = await locator.boundingBox();
  const { width, height } = page.viewportSize();
  assert.ok(box && box.width > 0 && box.height > 0 && box.x >= 0 && box.y >= 0 &&
    box.x + box.width <= width && box.y + box.height <= height,
  `inside the ${width}x${height} viewport: ${JSON.stringify(box)}`);
}

// A peer on 127.0.0.1 of another port (so another origin than the pages'):
// `handler(req, body)` returns [status, object or bytes]; every request is recorded
// with its headers. Answers carry an open CORS header, as the caricature
// service's do for the browser.
export async function startPeer(t, handler) {
  const http = await import('node:http');
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const [status, reply] = handler(req, body) ?? [404, { error: 'not found' }];
      // Bytes go out as a picture, anything else as JSON.
      const bytes = Buffer.isBuffer(reply);
      res.writeHead(status, { 'Content-Type': bytes ? 'image/png' : 'application/json', 'Access-Control-Allow-Origin': '*' });
      res.end(bytes ? reply : JSON.stringify(reply));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { base: `http://127.0.0.1:${server.address().port}`, requests };
}

// Takes the console lines a test provoked on purpose out of the page's
// problems: one line per text given, each of which must be there. The
// browser logs every 4xx/5xx answer and every aborted request.
export function expectConsole(problems, ...texts) {
  for (const text of texts) {
    const i = problems.findIndex((p) => p.startsWith('console error:') && p.includes(text));
    assert.notEqual(i, -1, `the browser logged "${text}": ${problems.join('; ')}`);
    problems.splice(i, 1);
  }
}
export function expectStatuses(problems, ...statuses) {
  expectConsole(problems, ...statuses.map((status) => `status of ${status} `));
}

// Records every browser dialog (alert, confirm) and answers confirms with
// `accept`; an alert from a name in a reply shows that markup was run.
export function watchDialogs(page, { accept = true } = {}) {
  const seen = [];
  page.on('dialog', async (dialog) => {
    seen.push({ type: dialog.type(), message: dialog.message() });
    if (dialog.type() === 'confirm' && accept) await dialog.accept();
    else await dialog.dismiss();
  });
  return seen;
}

// The sections every config.toml has; a test appends its peers' sections.
export const BASE_CONFIG =
  fs.readFileSync(new URL('../support/base_config.toml', import.meta.url), 'utf8') + '\n';

// A name that runs script if it is ever inserted as markup.
export const HOSTILE_NAME = '<img src=x onerror=alert(1)>';

// A PNG of one colour, `width` x `height`, for pictures a page shows.
export async function solidPng(width, height, [r, g, b]) {
  const zlib = await import('node:zlib');
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);  // 8 bits, RGB
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const pixels = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(pixels)), chunk('IEND', Buffer.alloc(0)),
  ]);
}
