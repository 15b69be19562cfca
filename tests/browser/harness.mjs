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

function safeName(text) {
  return text.replace(/[^A-Za-z0-9가-힣_-]+/g, '_').slice(0, 80);
}

// The host's environment: its own data folder and temporary folder, no
// colours, no proxies, and a recorder in place of a real power-off.
function adminEnv(root) {
  return {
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
// inside the data folder to contents.
export async function startAdmin(t, { pin, files = {} } = {}) {
  assert.ok(binDir, 'LUMIVISTA_BIN_DIR names the folder of the built programs');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lv-browser-'));
  const env = adminEnv(root);
  const dataDir = path.join(env.ProgramData, 'LumiVista');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.mkdirSync(env.TMPDIR, { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(dataDir, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
  }
  if (pin !== undefined) {
    const set = spawnSync(path.join(binDir, 'lumivista-setpin.exe'), { input: `${pin}\n`, env, encoding: 'utf8' });
    assert.equal(set.status, 0, `lumivista-setpin.exe failed: ${set.stderr}`);
  }

  const child = spawn(path.join(binDir, 'lumivista-webadmin-host.exe'), [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const log = [];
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
  t.after(async () => {
    // Closing its input stops the host; it is ours, so ending it by pid is
    // the fallback.
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
    await exited;
    clearTimeout(timer);
    fs.rmSync(root, { recursive: true, force: true });
  });
  return { port, base: `http://127.0.0.1:${port}`, dataDir, log };
}

// Opens `urlPath` of the server in a fresh browser at phone size.
export async function openPage(t, admin, urlPath, { viewport = phone } = {}) {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    // Chromium's own lookups of outside hosts go nowhere.
    args: ['--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost'],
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
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));

  const outDir = path.join(outRoot, safeName(t.fullName ?? t.name));
  fs.mkdirSync(outDir, { recursive: true });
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
