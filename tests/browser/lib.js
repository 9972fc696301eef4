'use strict';
// Shared set-up of the browser tests: headless chromium from the PATH,
// driven through playwright-core, kept on loopback, against the fixture
// server, the host run of the real server (bus daemon, mirrad and hastrel
// on a staged root, tests/browser/host/run.py) or a running host
// (VELMOR_URL, VELMOR_USER, VELMOR_PASSWORD).

const { execFileSync, spawn } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const fs = require('node:fs');

function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch (e) { /* next */ }
  }
  return null;
}

async function launch() {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--proxy-server=127.0.0.1:9', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

async function target(fixtureOpts) {
  if (process.env.VELMOR_URL)
    return { url: process.env.VELMOR_URL.replace(/\/$/, ''), user: process.env.VELMOR_USER || 'root',
      password: process.env.VELMOR_PASSWORD || '', fixture: null, close: async () => {} };
  const fixture = await require('./fixture/server').start(fixtureOpts);
  return { url: fixture.url, user: 'root', password: 'secret', fixture, close: () => fixture.close() };
}

// The host run on a fresh temporary root: resolves to
// { url, user, password, root, log, close } once hastrel listens, or null
// (with the reason in `hostRun.reason`) when the host build is missing.
function hostRun() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-host-'));
  const env = Object.assign({}, process.env);
  if (!env.QUENDAY_BUILD) env.QUENDAY_BUILD = path.resolve(__dirname, '../../build/host');
  const child = spawn('/usr/bin/python3', [path.join(__dirname, 'host/run.py'), root],
    { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const cleanup = () => fs.rmSync(root, { recursive: true, force: true });
  return new Promise((resolve, reject) => {
    let buf = '';
    const fail = (why) => { cleanup(); hostRun.reason = why; resolve(null); };
    child.on('exit', (code) => { if (buf.indexOf('\n') < 0) fail('host run ended with ' + code); });
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl < 0) return;
      let info;
      try { info = JSON.parse(buf.slice(0, nl)); } catch (e) { return fail('bad line: ' + buf); }
      if (info.error) return fail(info.error);
      resolve({
        url: info.url, user: 'root', password: info.password, root: info.root, log: info.log, fixture: null,
        close: () => new Promise((r) => {
          child.once('exit', () => { cleanup(); r(); });
          child.stdin.end();
        }),
      });
    });
  });
}

// A page that records console errors and uncaught exceptions.
async function newPage(browser, opts = {}) {
  const context = await browser.newContext(Object.assign({ viewport: { width: 1280, height: 900 } }, opts));
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('dialog', (d) => { page.errors.push('dialog: ' + d.message()); d.dismiss(); });
  return { context, page };
}

async function login(page, t, where = '/cgi-bin/velmor/admin/status/overview') {
  await page.goto(t.url + where);
  await page.fill('input[name="velmor_password"]', t.password);
  // The fixture's login has a button, the server's form a submit input.
  await Promise.all([page.waitForNavigation(), page.click('form button, form input[type="submit"]')]);
  await page.waitForFunction(() => window.velmorLoaded === true || document.readyState === 'complete');
}

// Resolves once the client fired "velmor-loaded" and the view replaced its
// loading text.
async function waitLoaded(page) {
  await page.waitForFunction(() => {
    const v = document.querySelector('#view');
    return v && !v.querySelector('.spinning') && v.children.length > 0;
  }, null, { timeout: 15000 });
}

function artefactDir() {
  const dir = process.env.VELMOR_ARTEFACTS || path.resolve(__dirname, '../../build/browser-artefacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

module.exports = { launch, target, hostRun, newPage, login, waitLoaded, artefactDir, chromiumPath };
