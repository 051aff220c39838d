// mivo-scope's page in headless Chromium (Debian's), driven through the
// DevTools protocol with puppeteer-core, against mivo-scope --sim.
//
// node browser_test.mjs MIVO_SCOPE PAGE_PACKAGES ARTEFACT_DIR
//   MIVO_SCOPE     the program
//   PAGE_PACKAGES  the build tree's npm packages of the page (puppeteer-core)
//   ARTEFACT_DIR   where the screenshot after the step goes
// Chromium: $MIVO_CHROMIUM, else chromium on the PATH.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [scopeExe, packages, artefacts] = process.argv.slice(2);
const require = createRequire(path.join(packages, 'package.json'));
const puppeteer = require('puppeteer-core');

function chromium() {
  if (process.env.MIVO_CHROMIUM) return process.env.MIVO_CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch (e) {
    return null;
  }
}
const chromiumExe = chromium();
if (!chromiumExe) {
  console.log('# skipped: no chromium on the PATH (Debian package chromium) and no MIVO_CHROMIUM');
  process.exit(77);
}

let scope, browser, base, profile;
const scopeOut = [];

function startScope() {
  return new Promise((resolve, reject) => {
    scope = spawn(scopeExe, ['--sim', '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    scope.stdout.on('data', chunk => {
      text += chunk;
      scopeOut.push(String(chunk));
      const m = text.match(/mivo-scope: (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) resolve(m[1]);
    });
    scope.on('exit', code => reject(new Error(`mivo-scope exited with ${code}`)));
  });
}

before(async () => {
  base = await startScope();
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-scope-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, '--window-size=1400,1000'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: chromiumExe, args, headless: true, userDataDir: profile });
});

after(async () => {
  if (browser) await browser.close();
  if (scope) scope.kill('SIGTERM');
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

async function openPage() {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  page.on('pageerror', e => { console.error(`page error: ${e.message}`); process.exitCode = 1; });
  return page;
}

// The last plotted value of a trace (0 set-point, 1 position, 3 drive, 5 true position) of an axis.
const plotted = (page, axis, trace) => page.evaluate((a, t) => {
  const data = window.mivoScope.charts[a].data[t + 1];
  for (let k = data.length - 1; k >= 0; k--) if (data[k] !== null && data[k] !== undefined) return data[k];
  return null;
}, axis, trace);

const axisMode = (page, axis) => page.$eval(`.axis[data-axis="${axis}"] .mode`, e => e.textContent);

async function typeInto(page, selector, text) {
  await page.$eval(selector, e => { e.value = ''; });
  await page.type(selector, text);
}

async function takeControl(page) {
  await page.click('#take');
  await page.waitForFunction(() => document.getElementById('control-state').textContent === 'controlling');
}

let controller;

// The deadlines below are for a loaded machine; each wait ends as soon as its condition holds.
const deadline = { timeout: 20000 };

test('the page loads and shows four axes', async () => {
  controller = await openPage();
  const start = Date.now();
  await controller.goto(base);
  await controller.waitForFunction(() => document.querySelectorAll('.axis canvas').length === 4 &&
    window.mivoScope.figures.frames > 0 && window.mivoScope.charts.every(c => c.data[0].length > 0), deadline);
  // Its time is a figure, not a test: a loaded machine stretches it.
  console.log(`# page loaded to four axes plotted: ${Date.now() - start} ms`);
});

test('a step pressed in the page moves the simulated axis', async () => {
  await takeControl(controller);
  const axis = '.axis[data-axis="1"]';
  await typeInto(controller, `${axis} [data-f="target"]`, '600');
  await controller.click(`${axis} [data-c="step"]`);
  // The plotted position reaches the target, and so does the motor's true
  // position in the simulated board's own record.
  await controller.waitForFunction(() => {
    const d = window.mivoScope.charts[1].data;
    const last = d[2][d[2].length - 1];
    return last !== undefined && Math.abs(last - 600) <= 10;
  }, deadline);
  await new Promise(r => setTimeout(r, 500)); // settled
  assert.ok(Math.abs(await plotted(controller, 1, 1) - 600) <= 10);
  assert.ok(Math.abs(await plotted(controller, 1, 5) - 600) <= 15, 'true position of the motor');
  assert.equal(await plotted(controller, 1, 0), 600);
  const latency = await controller.evaluate(() => window.mivoScope.figures.latencyMs);
  // Its time is a figure (bench/scope/scope_bench.sh), not a test.
  assert.ok(latency !== null, 'the page noted when the step was first plotted');
  console.log(`# step pressed to first plotted sample: ${latency.toFixed(1)} ms`);
  fs.mkdirSync(artefacts, { recursive: true });
  await controller.screenshot({ path: path.join(artefacts, 'scope-step.png') });
  // The head and the first two axes, small enough for the README's picture.
  await controller.screenshot({ path: path.join(artefacts, 'scope-step-top.png'),
    clip: { x: 0, y: 0, width: 1400, height: 505 } });
});

test('a triggered capture holds the step', async () => {
  await controller.select('#t-kind', 'step');
  await controller.select('#t-axis', '2');
  await typeInto(controller, '#t-pre', '100');
  await typeInto(controller, '#t-total', '800');
  await controller.click('#arm');
  await controller.waitForFunction(() => document.getElementById('t-state').textContent.startsWith('armed'));
  const axis = '.axis[data-axis="2"]';
  await typeInto(controller, `${axis} [data-f="target"]`, '-400');
  await controller.click(`${axis} [data-c="step"]`);
  await controller.waitForFunction(() => window.mivoScope.held() !== null, deadline);
  assert.match(await controller.$eval('#t-state', e => e.textContent), /fired/);
  const held = await controller.evaluate(() => window.mivoScope.held());
  assert.equal(held.trigger, 100);
  assert.equal(held.t[held.trigger], 0);
  const setpoint = held.axes[2][0], position = held.axes[2][1];
  assert.equal(setpoint[held.trigger - 1], 0);
  assert.equal(setpoint[held.trigger], -400);
  assert.ok(Math.abs(position[position.length - 1] + 400) <= 15);
  // Shown held: the charts draw the capture, the trigger at time 0.
  await controller.click('input[name=mode][value=held]');
  await controller.waitForFunction(() => window.mivoScope.charts[2].data[0][0] < 0);
  await controller.click('input[name=mode][value=live]');
});

test('stop-all stops a move', async () => {
  const axis = '.axis[data-axis="0"]';
  await typeInto(controller, `${axis} [data-f="target"]`, '100000');
  await typeInto(controller, `${axis} [data-f="speed"]`, '3000');
  await controller.click(`${axis} [data-c="move"]`);
  await controller.waitForFunction(() => document.querySelector('.axis[data-axis="0"] .mode').textContent === 'moving');
  await new Promise(r => setTimeout(r, 400));
  await controller.click('#stop-all');
  await controller.waitForFunction(() => document.querySelector('.axis[data-axis="0"] .mode').textContent === 'idle');
  // The motor runs down and stands (the move would go on at 3000 counts/s):
  // its true position, from the simulated board's record, stops changing.
  const stoppedAt = await plotted(controller, 0, 5);
  let before = stoppedAt, now = null, standing = false;
  for (let k = 0; k < 12 && !standing; k++) {
    await new Promise(r => setTimeout(r, 250));
    now = await plotted(controller, 0, 5);
    standing = Math.abs(now - before) < 2;
    before = now;
  }
  assert.ok(stoppedAt > 100, `it had moved: ${stoppedAt}`);
  assert.ok(standing, `the motor stands: still moving at ${now}`);
  // Coasting from 3000 counts/s with the drive off takes a few hundred counts.
  assert.ok(now - stoppedAt < 1000, `it ran down within ${now - stoppedAt} counts`);
  assert.equal(await plotted(controller, 0, 3), 0, 'drive 0');
});

test('a bad gain is refused beside its field', async () => {
  const axis = '.axis[data-axis="3"]';
  await typeInto(controller, `${axis} [data-f="p"]`, '12abc');
  await controller.click(`${axis} [data-c="gains"]`);
  const message = await controller.$eval(`${axis} [data-e="p"]`, e => e.textContent);
  assert.match(message, /whole number/);
  // The server refuses it too, naming the field, where a page skipped its own check.
  const answer = await controller.evaluate(async () => {
    const res = await fetch('/api/command', { method: 'POST', headers: { 'Content-Type': 'application/json',
      'X-Mivo-Session': window.mivoScope.session() }, body: JSON.stringify({ command: 'gains', axis: 3, p: '99999999999' }) });
    return { status: res.status, body: await res.json() };
  });
  assert.equal(answer.status, 400);
  assert.equal(answer.body.field, 'p');
});

test('a second page can watch but not command', async () => {
  const watcher = await openPage();
  await watcher.goto(base);
  await watcher.waitForFunction(() => window.mivoScope.figures.frames > 0 && window.mivoScope.state !== null);
  assert.match(await watcher.$eval('#control-state', e => e.textContent), /another page controls/);
  await watcher.click('#take');
  await watcher.waitForFunction(() => document.getElementById('message').textContent !== '');
  assert.match(await watcher.$eval('#message', e => e.textContent), /another page has control/);
  const before = await plotted(watcher, 2, 0);
  const axis = '.axis[data-axis="2"]';
  await typeInto(watcher, `${axis} [data-f="target"]`, '900');
  await watcher.click(`${axis} [data-c="step"]`);
  await watcher.waitForFunction(() => /watches/.test(document.getElementById('message').textContent));
  await new Promise(r => setTimeout(r, 300));
  assert.equal(await plotted(watcher, 2, 0), before, 'the set-point did not change');
  await watcher.close();
});

test('a request from another origin is refused', async () => {
  // The same server under another name is another origin.
  const other = await openPage();
  const statuses = [];
  other.on('response', r => { if (r.url().endsWith('/api/command')) statuses.push(r.status()); });
  await other.goto(base.replace('127.0.0.1', 'localhost'));
  const before = await plotted(controller, 2, 0);
  const result = await other.evaluate(async url => {
    try {
      await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ command: 'step', axis: 2, target: 777 }) });
      return 'answered';
    } catch (e) { return 'refused'; }
  }, base + 'api/command');
  assert.equal(result, 'refused');
  await new Promise(r => setTimeout(r, 300));
  assert.equal(await plotted(controller, 2, 0), before);
  // Without a preflight's approval the browser never sends it, or the server answers 403.
  assert.ok(statuses.every(s => s === 403), `answers: ${statuses}`);
  await other.close();
});

test('closing the controlling page stops its move', async () => {
  const axis = '.axis[data-axis="1"]';
  await typeInto(controller, `${axis} [data-f="target"]`, '60000');
  await typeInto(controller, `${axis} [data-f="speed"]`, '3000');
  await controller.click(`${axis} [data-c="move"]`);
  await controller.waitForFunction(() => document.querySelector('.axis[data-axis="1"] .mode').textContent === 'moving');
  const watcher = await openPage();
  await watcher.goto(base);
  await watcher.waitForFunction(() => window.mivoScope.state !== null);
  await controller.close();
  await watcher.waitForFunction(() => window.mivoScope.state.axes[1].mode === 'idle' &&
    window.mivoScope.state.control === 'none', deadline);
  await watcher.close();
});
