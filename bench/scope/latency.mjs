// The page's latency: a step pressed in the page to the first plotted frame
// that carries its set-point (the page's own figure, performance.now() at the
// click and at the draw), over repeated steps in headless Chromium.
//
// node latency.mjs URL PAGE_PACKAGES [STEPS]
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [url, packages, stepsText] = process.argv.slice(2);
const steps = Number(stepsText || 20);
const puppeteer = createRequire(path.join(packages, 'package.json'))('puppeteer-core');
const chromium = process.env.MIVO_CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-scope-latency-'));
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
if (process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: chromium, args, headless: true, userDataDir: profile });
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  await page.goto(url);
  await page.waitForFunction(() => window.mivoScope.figures.frames > 0);
  await page.click('#take');
  await page.waitForFunction(() => document.getElementById('control-state').textContent === 'controlling');
  const latencies = [];
  for (let k = 0; k < steps; k++) {
    const target = k % 2 ? 0 : 300;
    await page.$eval('.axis[data-axis="1"] [data-f="target"]', (e, t) => { e.value = String(t); }, target);
    await page.click('.axis[data-axis="1"] [data-c="step"]');
    await page.waitForFunction(() => window.mivoScope.figures.latencyMs !== null, { timeout: 5000 });
    latencies.push(await page.evaluate(() => window.mivoScope.figures.latencyMs));
    await new Promise(r => setTimeout(r, 150 + 37 * (k % 5))); // not in step with the batches
  }
  latencies.sort((a, b) => a - b);
  const at = q => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  console.log(`latency_ms median ${at(0.5).toFixed(1)} min ${latencies[0].toFixed(1)} p90 ${at(0.9).toFixed(1)} max ${latencies[latencies.length - 1].toFixed(1)} steps ${steps}`);
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
