'use strict';
// The client in headless chromium against the booted image, reached
// through QEMU's forwarded port; tests/system/test_image_web.py boots the
// image and runs this file with
//   VELMOR_URL, VELMOR_USER, VELMOR_PASSWORD   the image and its login
//   VELMOR_EXPECT_HOSTNAME, VELMOR_EXPECT_KERNEL, VELMOR_EXPECT_LAN_ADDR
//                                              what the image itself says
//   VELMOR_NEW_HOSTNAME                        the name to set
// The image answers slowly (an emulated processor): every wait is long.

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const lib = require('./lib');

const URL_ = process.env.VELMOR_URL;
const T = { url: URL_ && URL_.replace(/\/$/, ''), user: process.env.VELMOR_USER || 'root',
  password: process.env.VELMOR_PASSWORD || '' };
const WAIT = 120000;

let browser;

test.before(async () => {
  if (URL_) browser = await lib.launch();
});
test.after(async () => {
  if (browser) await browser.close();
});

async function loaded(page) {
  await page.waitForFunction(() => {
    const v = document.querySelector('#view');
    return v && !v.querySelector('.spinning') && v.children.length > 0;
  }, null, { timeout: WAIT });
}

async function session(where) {
  const { context, page } = await lib.newPage(browser);
  page.setDefaultTimeout(WAIT);
  page.setDefaultNavigationTimeout(WAIT);
  const res = await page.goto(T.url + where);
  assert.strictEqual(res.status(), 403, 'the login page first');
  assert.strictEqual(res.headers()['x-velmor-login-required'], 'yes');
  await page.screenshot({ path: path.join(lib.artefactDir(), 'image-login.png') });
  await page.fill('input[name="velmor_password"]', T.password);
  await Promise.all([page.waitForNavigation(), page.click('form button, form input[type="submit"]')]);
  const cookie = (await context.cookies()).find((c) => c.name === 'sysauth_http');
  assert.ok(cookie && cookie.httpOnly && cookie.sameSite === 'Strict', JSON.stringify(cookie));
  await loaded(page);
  return { page, close: () => context.close() };
}

test('image: login, the overview with the image\'s live values', { skip: !URL_ && 'VELMOR_URL not set' }, async () => {
  const s = await session('/cgi-bin/velmor/admin/status/overview');
  try {
    const field = (name) => s.page.textContent(`td[data-field="${name}"]`);
    await s.page.waitForSelector('td[data-field="Hostname"]');
    assert.strictEqual(await field('Hostname'), process.env.VELMOR_EXPECT_HOSTNAME);
    if (process.env.VELMOR_EXPECT_KERNEL)
      assert.strictEqual(await field('Kernel Version'), process.env.VELMOR_EXPECT_KERNEL);
    const up = await field('Uptime');
    assert.match(up, /\d+s$/);
    await s.page.waitForFunction((u) => document.querySelector('td[data-field="Uptime"]').textContent !== u, up,
      { timeout: WAIT });
    await s.page.screenshot({ path: path.join(lib.artefactDir(), 'image-overview.png'), fullPage: true });
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('image: the interfaces page shows lan on the card with its address', { skip: !URL_ && 'VELMOR_URL not set' }, async () => {
  const s = await session('/cgi-bin/velmor/admin/network/network');
  try {
    const row = 'tr[data-sid="lan"]';
    await s.page.waitForSelector(row);
    await s.page.waitForFunction(([sel, addr]) => document.querySelector(sel).textContent.includes(addr),
      [row, process.env.VELMOR_EXPECT_LAN_ADDR], { timeout: WAIT }).catch(() => {});
    const text = await s.page.textContent(row);
    assert.ok(text.includes(process.env.VELMOR_EXPECT_LAN_ADDR), text);
    assert.match(text, /eth0/);
    await s.page.screenshot({ path: path.join(lib.artefactDir(), 'image-interfaces.png'), fullPage: true });
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('image: a hostname change is saved and applied', { skip: !URL_ && 'VELMOR_URL not set' }, async () => {
  const s = await session('/cgi-bin/velmor/admin/system/system');
  try {
    const sel = 'input[id^="widget.cbid.system."][id$=".hostname"]';
    await s.page.waitForSelector(sel);
    await s.page.fill(sel, process.env.VELMOR_NEW_HOSTNAME);
    await s.page.dispatchEvent(sel, 'keyup');
    assert.strictEqual(await s.page.getAttribute(sel, 'data-tooltip'), null);
    await s.page.click('.cbi-page-actions .cbi-combo-main');
    // Applied, or an end that is not: the modal says which.
    const done = /Configuration changes applied\.|rolled back|Apply request failed|Device unreachable|There are no changes/;
    await s.page.waitForFunction((re) => new RegExp(re).test(document.querySelector('#modal_overlay').textContent),
      done.source, { timeout: WAIT * 2 }).catch(() => {});
    const modal = await s.page.textContent('#modal_overlay');
    await s.page.screenshot({ path: path.join(lib.artefactDir(), 'image-apply.png'), fullPage: true });
    assert.match(modal, /Configuration changes applied\./);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});
