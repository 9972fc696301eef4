'use strict';
// Shared set-up of the browser tests: headless chromium from the PATH,
// driven through playwright-core, kept on loopback, against the fixture
// server, the host run of the real server (bus daemon, mirrad and hastrel
// on a staged root, tests/browser/host/run.py) or a running host
// (VELMOR_URL, VELMOR_USER, VELMOR_PASSWORD).

const assert = require('node:assert');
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

// Fills and sends the login form of the page shown.
async function submitLogin(page, t) {
  await page.fill('input[name="velmor_password"]', t.password);
  // The fixture's login has a button, the server's form a submit input.
  await Promise.all([page.waitForNavigation(), page.click('form button, form input[type="submit"]')]);
  await page.waitForFunction(() => window.velmorLoaded === true || document.readyState === 'complete');
}

async function login(page, t, where = '/cgi-bin/velmor/admin/status/overview') {
  await page.goto(t.url + where);
  await submitLogin(page, t);
}

// The login as a browser meets it: the page at `where` answers 403 with
// the login form (its screenshot saved as `shot`, if given), and the login
// sets a session cookie the page's scripts cannot read (HttpOnly,
// SameSite=Strict).
async function checkedLogin(page, t, where, shot) {
  const res = await page.goto(t.url + where);
  assert.strictEqual(res.status(), 403, 'the login page first');
  assert.strictEqual(res.headers()['x-velmor-login-required'], 'yes');
  if (shot) await page.screenshot({ path: path.join(artefactDir(), shot) });
  await submitLogin(page, t);
  const cookie = (await page.context().cookies()).find((c) => c.name === 'sysauth_http');
  assert.ok(cookie, 'session cookie set');
  assert.strictEqual(cookie.httpOnly, true, JSON.stringify(cookie));
  assert.strictEqual(cookie.sameSite, 'Strict', JSON.stringify(cookie));
  assert.strictEqual(await page.evaluate(() => document.cookie.includes('sysauth')), false);
}

// Resolves once the client fired "velmor-loaded" and the view replaced its
// loading text.
async function waitLoaded(page, timeout = 15000) {
  await page.waitForFunction(() => {
    const v = document.querySelector('#view');
    return v && !v.querySelector('.spinning') && v.children.length > 0;
  }, null, { timeout });
}

// A new context logged in at `where`, its view rendered: { context, page,
// close }. `opts.timeout` sets every wait of the page (a slow target);
// the rest are the context's options. `opts.checked` logs in through
// checkedLogin.
async function session(browser, t, where, opts = {}) {
  const { timeout, checked, ...contextOpts } = opts;
  const { context, page } = await newPage(browser, contextOpts);
  try {
    if (timeout) {
      page.setDefaultTimeout(timeout);
      page.setDefaultNavigationTimeout(timeout);
    }
    if (checked) await checkedLogin(page, t, where, checked === true ? null : checked);
    else await login(page, t, where);
    await waitLoaded(page, timeout);
  } catch (e) {
    await context.close();
    throw e;
  }
  return { context, page, close: () => context.close() };
}

function artefactDir() {
  const dir = process.env.VELMOR_ARTEFACTS || path.resolve(__dirname, '../../build/browser-artefacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

module.exports = { launch, target, hostRun, newPage, login, checkedLogin, session, waitLoaded, artefactDir,
  chromiumPath };
