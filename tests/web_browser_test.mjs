// kiv web in a real browser: Debian's Chromium, headless, driven by
// puppeteer-core (the version in puppeteer-core-version, which
// scripts/install-deps puts in ~/.cache/kiv/puppeteer-core/VERSION). The real
// tool serves a temporary HOME with several perches.
//
//   node web_browser_test.mjs --kiv PATH --out DIR [--screenshot FILE]
//
// Exits 0 when every check passed, 1 on a failure, 77 (skip) when the
// browser or its driver is missing, unless KIV_REQUIRE_WEB=1 (then 1).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, word, i, all) => (word.startsWith('--') ? [...pairs, [word.slice(2), all[i + 1]]] : pairs), []),
);
const kiv = args.kiv;
const out = args.out || process.cwd();
const require = createRequire(import.meta.url);

function skip(why) {
  if (process.env.KIV_REQUIRE_WEB === '1') {
    console.error(`web_browser: ${why} (required: KIV_REQUIRE_WEB=1)`);
    process.exit(1);
  }
  console.error(`web_browser: skipped: ${why}`);
  process.exit(77);
}

const version = fs.readFileSync(path.join(here, 'puppeteer-core-version'), 'utf8').trim();
const driverDir = process.env.KIV_PUPPETEER_DIR ||
  path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'kiv', 'puppeteer-core', version);
const chromium = process.env.KIV_CHROMIUM || '/usr/bin/chromium';
let puppeteer;
try {
  puppeteer = require(path.join(driverDir, 'node_modules', 'puppeteer-core'));
} catch (e) {
  skip(`puppeteer-core ${version} not found in ${driverDir} (scripts/install-deps installs it)`);
}
if (!fs.existsSync(chromium)) skip(`no browser at ${chromium} (Debian's chromium package)`);

let failures = 0;
function check(ok, what) {
  console.log(`${ok ? 'ok' : 'FAILED'}: ${what}`);
  if (!ok) failures++;
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// --- A workspace ------------------------------------------------------------
function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-web-'));
  fs.mkdirSync(path.join(home, '.claude', 'vantle', 'kivery'), { recursive: true });
  return home;
}
function env(home) {
  const e = { ...process.env, HOME: home, USERPROFILE: home };
  for (const name of ['KIV', 'LIVE', 'NO_COLOR', 'CLAUDE_ENV_FILE']) delete e[name];
  return e;
}
function runKiv(home, words, extra = {}) {
  const r = spawnSync(kiv, words, { env: { ...env(home), ...extra }, encoding: 'utf8', timeout: 10000 });
  return r;
}
// A perch as an agent leaves it; `pid` is the process it names.
function writePerch(home, id, { pid, open = true, state = 'live' }) {
  const dir = path.join(home, '.claude', 'vantle', 'kivery', id);
  fs.mkdirSync(dir, { recursive: true });
  const descriptor = { kiv_id: id, started: new Date().toISOString().slice(0, 19) + 'Z', mode: 'm', pid: pid ?? '-',
    session_id: `session-${id}`, state };
  fs.writeFileSync(path.join(dir, 'info.json'), JSON.stringify(descriptor));
  if (open) fs.writeFileSync(path.join(dir, 'ready'), '');
}

// `kiv web --json` in `home`; resolves to { url, child }.
function serve(home) {
  return new Promise((resolve, reject) => {
    const child = spawn(kiv, ['web', '--json'], { env: env(home), stdio: ['ignore', 'pipe', 'pipe'] });
    let text = '';
    const timer = setTimeout(() => reject(new Error('kiv web printed no URL within 20 s')), 20000);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve({ url: JSON.parse(text).url, child });
      }
    });
    child.stderr.on('data', (chunk) => process.stderr.write(chunk));
    child.on('exit', (code) => reject(new Error(`kiv web ended (${code})`)));
  });
}
function cpuTicks(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime + stime
}

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-default-apps',
    '--disable-extensions', '--disable-sync', '--no-first-run', '--mute-audio', '--disable-dev-shm-usage',
    '--metrics-recording-only', '--disable-component-update', '--disable-breakpad', '--hide-scrollbars'],
  defaultViewport: { width: 1400, height: 900 },
  timeout: 30000,
});
const servers = [];
const homes = [];
try {
  // --- Several agents ---------------------------------------------------------
  const home = makeHome();
  homes.push(home);
  runKiv(home, ['init']);
  const worker = spawn('sleep', ['120'], { stdio: 'ignore' });
  await sleep(50);
  for (const id of ['alice', 'bob', 'carol']) writePerch(home, id, { pid: process.pid });
  writePerch(home, 'dora', { pid: process.pid, open: false });
  writePerch(home, 'worker', { pid: worker.pid });
  runKiv(home, ['send', 'alice', 'good morning', '--from', 'bob']);
  runKiv(home, ['send', 'bob', 'a long message\n'.repeat(20), '--from', 'carol']);
  runKiv(home, ['send', 'carol', 'read me', '--from', 'alice']);
  runKiv(home, ['inbox', 'carol']);  // delivered
  const { url, child } = await serve(home);
  servers.push(child);

  const page = await browser.newPage();
  const dialogs = [];
  page.on('dialog', async (dialog) => {
    dialogs.push(`${dialog.type()}: ${dialog.message()}`);
    if (dialog.type() === 'confirm') await dialog.accept(); else await dialog.dismiss();
  });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });

  await page.goto(url, { waitUntil: 'load' });
  await page.waitForSelector('body[data-ready="1"]', { timeout: 10000 });
  check(!page.url().includes('token='), 'the token leaves the address bar');
  const ids = await page.$$eval('#agents tbody tr', (rows) => rows.map((r) => r.dataset.id));
  check(['alice', 'bob', 'carol', 'dora', 'worker'].every((id) => ids.includes(id)), `the page lists the agents (${ids.join(', ')})`);
  const dora = await page.$eval('#agents tr[data-id="dora"] .badge', (e) => e.textContent);
  check(dora === 'offline', `a closed perch shows offline (${dora})`);
  const states = await page.$$eval('#messages li .state', (e) => e.map((x) => x.textContent));
  check(states.includes('pending') && states.includes('delivered'), `pending and delivered both shown (${states.join(', ')})`);
  await page.waitForFunction(() => document.getElementById('connection').textContent === 'live', { timeout: 5000 });

  // A message sent from a terminal reaches the stream.
  const body = `from a terminal ${Date.now()}`;
  const sentAt = Date.now();
  const sent = runKiv(home, ['send', 'alice', body, '--from', 'terminal']);
  check(sent.status === 0, 'kiv send from a terminal');
  let seenAfter = null;
  try {
    await page.waitForFunction((text) => Array.from(document.querySelectorAll('#messages .body')).some((e) => e.textContent === text),
      { timeout: 3000, polling: 'mutation' }, body);
    seenAfter = Date.now() - sentAt;
  } catch (e) {
    seenAfter = null;
  }
  console.log(`measured: kiv send to the page's stream: ${seenAfter} ms (the send's own run included)`);
  check(seenAfter !== null && seenAfter < 1000, 'a kiv send shows in the stream within 1 s');

  // The send form stores a message; markup in it stays text.
  const evil = '<img src=x onerror=alert(1)>';
  await page.$eval('#send-from', (e) => { e.value = ''; });
  await page.type('#send-from', 'user');
  await page.$eval('#send-to', (e) => { e.value = ''; });
  await page.type('#send-to', 'bob');
  await page.type('#send-body', evil);
  await page.click('#send-form button[type="submit"]');
  await page.waitForFunction(() => /^sent|^queued/.test(document.getElementById('send-result').textContent), { timeout: 5000 });
  const stored = runKiv(home, ['inbox', 'bob', '--peek', '--json']);
  check(stored.stdout.includes('onerror=alert(1)') && stored.stdout.includes('"user"'),
    'the send form stored the message in the spool, from the chosen id');
  await page.waitForFunction((text) => Array.from(document.querySelectorAll('#messages .body')).some((e) => e.textContent === text),
    { timeout: 3000 }, evil);
  await sleep(300);
  const images = await page.$$eval('#messages img, #agents img', (e) => e.length);
  check(images === 0, 'message text made no element');
  check(!dialogs.some((d) => d.startsWith('alert')), `no script of a message ran (dialogs: ${dialogs.join('; ') || 'none'})`);

  // The screenshot, in the build directory (and where asked), not blank.
  await page.click('#doctor-run');
  await page.waitForFunction(() => document.querySelectorAll('#doctor tr').length > 0, { timeout: 5000 });
  const shot = path.join(out, 'web-page.png');
  await page.screenshot({ path: shot });
  if (args.screenshot) fs.copyFileSync(shot, args.screenshot);
  const blank = await browser.newPage();
  const colours = await blank.evaluate(async (data) => {
    const img = new Image();
    img.src = `data:image/png;base64,${data}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    const pixels = context.getImageData(0, 0, img.width, img.height).data;
    const seen = new Set();
    for (let i = 0; i < pixels.length; i += 4 * 97) seen.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    return seen.size;
  }, fs.readFileSync(shot).toString('base64'));
  await blank.close();
  check(colours > 20, `the screenshot ${shot} is not blank (${colours} colours sampled)`);

  // Stop, behind a confirmation.
  await page.click('#agents button[data-stop="worker"]');
  const stopped = await new Promise((resolve) => {
    if (worker.exitCode !== null || worker.signalCode !== null) return resolve(true);
    const timer = setTimeout(() => resolve(false), 5000);
    worker.on('exit', () => { clearTimeout(timer); resolve(true); });
  });
  check(dialogs.some((d) => d.startsWith('confirm: Stop worker')), 'stop asks first');
  check(stopped, 'the stop button ended the agent\'s process');

  // Nothing changes: the server does nothing.
  const before = cpuTicks(child.pid);
  await sleep(5000);
  const idle = (cpuTicks(child.pid) - before) * (1000 / 100);
  console.log(`measured: server CPU over 5 s with the page open and nothing changing: ${idle} ms`);
  check(idle <= 100, 'the idle server uses (almost) no CPU');
  check(pageErrors.length === 0, `no errors in the page (${pageErrors.join('; ')})`);

  // Browsers send a host's cookies to all its ports: another server on
  // 127.0.0.1 that the browser visits must not get the page's cookie.
  let otherCookie = null;
  const other = http.createServer((req, res) => { otherCookie = req.headers.cookie || ''; res.end('other'); });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  await page.goto(`http://127.0.0.1:${other.address().port}/`, { waitUntil: 'load' });
  await new Promise((resolve) => other.close(resolve));
  const token = new URL(url).searchParams.get('token');
  check(otherCookie !== null && !otherCookie.includes(token), `another port on 127.0.0.1 gets no token (Cookie: ${otherCookie})`);
  await page.close();

  // --- A thousand perches -----------------------------------------------------
  const big = makeHome();
  homes.push(big);
  for (let i = 0; i < 1000; i++) {
    const id = `agent-${String(i).padStart(4, '0')}`;
    writePerch(big, id, { pid: process.pid, open: i % 2 === 0 });
  }
  for (let i = 0; i < 50; i++) runKiv(big, ['send', `agent-${String(i * 7).padStart(4, '0')}`, `note ${i}`, '--from', `agent-${String(i).padStart(4, '0')}`]);
  const startedServing = Date.now();
  const large = await serve(big);
  servers.push(large.child);
  console.log(`measured: kiv web read 1000 perches and printed its URL in ${Date.now() - startedServing} ms`);
  const bigPage = await browser.newPage();
  const loadStarted = Date.now();
  await bigPage.goto(large.url, { waitUntil: 'load' });
  await bigPage.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
  const usable = Date.now() - loadStarted;
  const rows = await bigPage.$$eval('#agents tbody tr', (r) => r.length);
  const inPage = await bigPage.evaluate(() => window.kivLoadedIn);
  console.log(`measured: first load with 1000 perches usable in ${usable} ms (data fetched and drawn in ${Math.round(inPage)} ms)`);
  check(rows === 1000, `1000 agents listed (${rows})`);
  check(usable < 10000, 'the page with 1000 perches is usable well within a generous bound');
  const bigBefore = cpuTicks(large.child.pid);
  await sleep(3000);
  console.log(`measured: server CPU over 3 s, 1000 perches, nothing changing: ${(cpuTicks(large.child.pid) - bigBefore) * 10} ms`);
  await bigPage.close();
} catch (e) {
  console.error(e);
  failures++;
} finally {
  await browser.close();
  // Each server is ended (Ctrl+C's way) and waited for before its HOME goes.
  await Promise.all(servers.map((s) => new Promise((resolve) => {
    if (s.exitCode !== null || s.signalCode !== null) return resolve();
    const timer = setTimeout(() => { s.kill('SIGKILL'); resolve(); }, 10000);
    s.on('exit', (code) => {
      clearTimeout(timer);
      if (code !== 0) { console.log(`FAILED: kiv web ended with ${code} on SIGTERM`); failures++; }
      resolve();
    });
    s.kill('SIGTERM');
  })));
  for (const home of homes) fs.rmSync(home, { recursive: true, force: true, maxRetries: 3 });
}
console.log(failures === 0 ? 'web_browser: all checks passed' : `web_browser: ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
