'use strict';
// The client in headless chromium against the booted image, reached
// through QEMU's forwarded port; tests/system/test_image_web.py boots the
// image and runs this file with
//   VELMOR_URL, VELMOR_USER, VELMOR_PASSWORD   the image and its login
//   VELMOR_EXPECT_HOSTNAME, VELMOR_EXPECT_KERNEL, VELMOR_EXPECT_LAN_ADDR
//                                              what the image itself says
//   VELMOR_NEW_HOSTNAME                        the name to set
//   VELMOR_NEW_NETMASK                         lan's netmask to apply (the
//                                              address stays: the browser
//                                              keeps its way in)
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

// Logged in through the login page (its 403 and the session cookie
// checked), the view at `where` rendered.
function session(where) {
  return lib.session(browser, T, where, { timeout: WAIT, checked: 'image-login.png' });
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
    await s.page.waitForFunction((re) => new RegExp(re).test((document.querySelector('#modal_overlay') || {}).textContent),
      done.source, { timeout: WAIT * 2 }).catch(() => {});
    const modal = await s.page.textContent('#modal_overlay');
    await s.page.screenshot({ path: path.join(lib.artefactDir(), 'image-apply.png'), fullPage: true });
    assert.match(modal, /Configuration changes applied\./);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

async function openEdit(page, name) {
  await page.click(`tr[data-sid="${name}"] .cbi-button-edit`);
  await page.waitForSelector('#modal_overlay .cbi-modal', { state: 'visible' });
}

// The session's staged changes on the image.
function staged(page) {
  return page.evaluate(() => L.require('rpc').then((rpc) =>
    rpc.declare({ object: 'vek', method: 'changes', expect: { changes: {} } })()));
}

test('image: an invalid address in lan\'s dialog is marked and its save refused', { skip: !URL_ && 'VELMOR_URL not set' }, async () => {
  const s = await session('/cgi-bin/velmor/admin/network/network');
  try {
    await openEdit(s.page, 'lan');
    const input = '#modal_overlay [id="cbid.network.lan.ipaddr"] input';
    await s.page.fill(input, '300.1.1.1');
    await s.page.dispatchEvent(input, 'keyup');
    assert.ok(await s.page.$eval(input, (e) => e.classList.contains('cbi-input-invalid')));
    assert.strictEqual(await s.page.getAttribute(input, 'data-tooltip'), 'Expecting: valid IPv4 address');
    assert.strictEqual(await s.page.getAttribute(input, 'data-tooltip-style'), 'error');
    const save = '#modal_overlay .cbi-modal .cbi-button-positive';
    await s.page.click(save);
    // The save ends (its button usable again) with the dialog still open
    // and nothing staged.
    await s.page.waitForFunction((sel) => { const b = document.querySelector(sel); return b && !b.disabled; }, save);
    assert.ok(await s.page.isVisible('#modal_overlay .cbi-modal'));
    assert.deepStrictEqual(await staged(s.page), {});
    // Good again: the mark goes.
    await s.page.fill(input, process.env.VELMOR_EXPECT_LAN_ADDR);
    await s.page.dispatchEvent(input, 'keyup');
    assert.ok(!(await s.page.$eval(input, (e) => e.classList.contains('cbi-input-invalid'))));
    assert.strictEqual(await s.page.getAttribute(input, 'data-tooltip'), null);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('image: lan\'s netmask applied with rollback, confirmed, the interface still reachable', { skip: !(URL_ && process.env.VELMOR_NEW_NETMASK) && 'VELMOR_URL or VELMOR_NEW_NETMASK not set' }, async () => {
  const mask = process.env.VELMOR_NEW_NETMASK;
  const s = await session('/cgi-bin/velmor/admin/network/network');
  try {
    await openEdit(s.page, 'lan');
    const field = '#modal_overlay .cbi-dropdown[id="cbid.network.lan.netmask"]';
    await s.page.click(field);
    await s.page.click(`${field} li[data-value="${mask}"]`);
    await s.page.click('#modal_overlay .cbi-modal .cbi-button-positive');
    await s.page.waitForSelector('#modal_overlay .cbi-modal', { state: 'hidden' });
    assert.deepStrictEqual(await staged(s.page), { network: [['set', 'lan', 'netmask', mask]] });
    await s.page.waitForSelector('#indicators [data-indicator="vek-changes"]');
    await s.page.click('.cbi-page-actions .cbi-combo-main');
    // Where the device names lan as the browser's way in, the client asks
    // first; the apply is a checked one (rollback, then confirmation)
    // either way.
    const done = /Configuration changes applied\.|rolled back|Apply request failed|Device unreachable/;
    const asked = /Connectivity change/;
    await s.page.waitForFunction(([a, d]) => new RegExp(a + '|' + d).test((document.querySelector('#modal_overlay') || {}).textContent),
      [asked.source, done.source], { timeout: WAIT * 2 });
    if (asked.test(await s.page.textContent('#modal_overlay'))) {
      assert.match(await s.page.textContent('#modal_overlay'),
        /The network access to this device could be interrupted by changing settings of the "lan" interface\./);
      await s.page.click('#modal_overlay button:has-text("Apply with revert after connectivity loss")');
    }
    await s.page.waitForFunction((re) => new RegExp(re).test((document.querySelector('#modal_overlay') || {}).textContent),
      done.source, { timeout: WAIT * 2 }).catch(() => {});
    const modal = await s.page.textContent('#modal_overlay');
    await s.page.screenshot({ path: path.join(lib.artefactDir(), 'image-apply-netmask.png'), fullPage: true });
    assert.match(modal, /Configuration changes applied\./);
    assert.deepStrictEqual(await staged(s.page), {});
    // Still reachable: the page loads again and lan shows the new mask.
    await s.page.reload();
    await lib.waitLoaded(s.page, WAIT);
    await openEdit(s.page, 'lan');
    assert.strictEqual(await s.page.evaluate((sel) => L.dom.callClassMethod(document.querySelector(sel), 'getValue'),
      '#modal_overlay .cbi-dropdown[id="cbid.network.lan.netmask"]'), mask);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});
