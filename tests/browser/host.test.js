'use strict';
// The client in headless chromium against the host run of the real server:
// the bus daemon, mirrad and hastrel on a staged root (tests/browser/host),
// with test stand-ins for the device's `system` and `network` objects.
// Saves are checked in the root's configuration files; every check here
// goes through the server's own login, access lists, staging and apply.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const lib = require('./lib');

const XSS = '<img src=x onerror=alert(1)>';
const APPLIED = /Configuration changes applied\./;

let browser, host;

test.before(async () => {
  host = await lib.hostRun();
  if (host) browser = await lib.launch();
});
test.after(async () => {
  if (browser) await browser.close();
  if (host) await host.close();
});

function needHost(t) {
  if (!host) { t.skip('no host run: ' + lib.hostRun.reason); return false; }
  return true;
}

function configFile(pkg) {
  return fs.readFileSync(path.join(host.root, 'etc/config', pkg), 'utf8');
}

function session(where, opts) {
  return lib.session(browser, host, where, opts);
}

// Types into a field and lets its validator run.
async function type(page, sel, value) {
  await page.fill(sel, value);
  await page.dispatchEvent(sel, 'keyup');
}

async function saveApply(page) {
  await page.click('.cbi-page-actions .cbi-combo-main');
  await page.waitForFunction((re) => new RegExp(re).test(document.querySelector('#modal_overlay').textContent),
    APPLIED.source, { timeout: 30000 });
}

async function openModal(page, rowSel) {
  await page.click(`${rowSel} .cbi-button-edit`);
  await page.waitForSelector('#modal_overlay .cbi-modal', { state: 'visible' });
}

async function modalSave(page) {
  await page.click('#modal_overlay .cbi-modal .cbi-button-positive');
  await page.waitForSelector('#modal_overlay .cbi-modal', { state: 'hidden' });
}

// Waits until a configuration file matches (apply writes it a moment after
// the browser shows the result).
async function waitConfig(pkg, re) {
  for (let i = 0; i < 100; i++) {
    if (re.test(configFile(pkg))) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.match(configFile(pkg), re);
}

test('login: 403 with the login form, then an HttpOnly SameSite=Strict session cookie', async (t) => {
  if (!needHost(t)) return;
  for (const scheme of ['light', 'dark']) {
    const { context, page } = await lib.newPage(browser, { colorScheme: scheme });
    try {
      await lib.checkedLogin(page, host, '/cgi-bin/velmor/admin/status/overview', `host-login-${scheme}.png`);
    } finally { await context.close(); }
  }
});

test('overview: the system object\'s live values, uptime advancing across a poll, device text as text', async (t) => {
  if (!needHost(t)) return;
  for (const scheme of ['light', 'dark']) {
    const s = await session('/cgi-bin/velmor/admin/status/overview', { colorScheme: scheme });
    const missing = [];
    s.page.on('response', (r) => { if (r.status() === 404) missing.push(r.url()); });
    try {
      // the theme's own files, the icon among them
      await s.page.reload();
      await lib.waitLoaded(s.page);
      const field = (name) => s.page.textContent(`td[data-field="${name}"]`);
      await s.page.waitForSelector('td[data-field="Hostname"]');
      assert.strictEqual(await field('Hostname'), 'Quenday');
      assert.strictEqual(await field('Model'), 'Test board <b>v1</b>');
      assert.strictEqual(await s.page.$('td[data-field="Model"] b'), null);
      assert.strictEqual(await s.page.getAttribute('html', 'data-darkmode'), scheme === 'dark' ? 'true' : 'false');
      const up1 = await field('Uptime');
      await s.page.waitForFunction((u) => document.querySelector('td[data-field="Uptime"]').textContent !== u, up1, { timeout: 20000 });
      assert.deepStrictEqual(missing, []);
      assert.deepStrictEqual(s.page.errors, []);
      await s.page.screenshot({ path: path.join(lib.artefactDir(), `host-overview-${scheme}.png`), fullPage: true });
    } finally { await s.close(); }
  }
});

test('three calls in one frame reach the server as one array POST', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/status/overview');
  try {
    const posts = [];
    s.page.on('request', (r) => { if (r.method() === 'POST' && /\/qobi/.test(r.url())) posts.push(r.postData()); });
    const res = await s.page.evaluate(() => L.require('rpc').then((rpc) => {
      const f = rpc.declare({ object: 'file', method: 'list', params: ['path'] });
      return Promise.all([f('/batch1'), f('/batch2'), f('/batch3')].map((p) => p.then(() => 'ok', (e) => e.name)));
    }));
    assert.strictEqual(res.length, 3);
    // (the page's own poll may share the frame, and so the POST)
    const ours = (m) => m && m.params && m.params[1] === 'file' && m.params[3] && /^\/batch/.test(m.params[3].path);
    const carrying = posts.map((b) => JSON.parse(b)).filter((b) => (Array.isArray(b) ? b : [b]).some(ours));
    assert.strictEqual(carrying.length, 1, 'one POST carries the three calls');
    assert.ok(Array.isArray(carrying[0]));
    assert.deepStrictEqual(carrying[0].filter(ours).map((m) => m.params[3].path), ['/batch1', '/batch2', '/batch3']);
  } finally { await s.close(); }
});

test('interfaces: an invalid address is marked, a good one is saved and applied with rollback', async (t) => {
  if (!needHost(t)) return;
  for (const scheme of ['light', 'dark']) {
    const s = await session('/cgi-bin/velmor/admin/network/network', { colorScheme: scheme });
    await s.page.screenshot({ path: path.join(lib.artefactDir(), `host-interfaces-${scheme}.png`), fullPage: true });
    await s.close();
  }
  const s = await session('/cgi-bin/velmor/admin/network/network');
  try {
    await openModal(s.page, 'tr[data-sid="lan"]');
    const input = '#modal_overlay [id="cbid.network.lan.ipaddr"] input';
    await type(s.page, input, '300.1.1.1');
    assert.ok(await s.page.$eval(input, (e) => e.classList.contains('cbi-input-invalid')));
    assert.match(await s.page.getAttribute(input, 'data-tooltip'), /^Expecting: /);
    await type(s.page, input, '192.168.5.1');
    assert.ok(!(await s.page.$eval(input, (e) => e.classList.contains('cbi-input-invalid'))));
    await modalSave(s.page);
    await s.page.waitForSelector('#indicators [data-indicator="vek-changes"]');
    await saveApply(s.page);
    await waitConfig('network', /option ipaddr '192\.168\.5\.1'/);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('interfaces: names are checked; an interface is added and deleted', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/network/network');
  try {
    await s.page.click('.cbi-section-create .cbi-button-add');
    const name = '#modal_overlay [id="cbid.network._new_.name"] input';
    await s.page.waitForSelector(name);
    for (const [value, msg] of [['lan', 'The interface name is already used'],
      ['abcdefghijklmnop', 'The interface name is too long'], ['guest', null]]) {
      await type(s.page, name, value);
      assert.strictEqual(await s.page.getAttribute(name, 'data-tooltip'), msg, value);
    }
    await s.page.selectOption('#modal_overlay [id="cbid.network._new_.proto"] select', 'none');
    await s.page.click('#modal_overlay .cbi-button-positive');
    await s.page.waitForSelector('#modal_overlay .cbi-modal [id="cbid.network.guest.proto"]', { timeout: 15000 });
    await modalSave(s.page);
    await s.page.waitForSelector('tr[data-sid="guest"]');
    const staged = () => s.page.evaluate(() => L.require('vek').then((vek) => vek.get('network', 'guest', 'proto')));
    assert.strictEqual(await staged(), 'none');
    await s.page.click('tr[data-sid="guest"] .cbi-button-remove');
    await s.page.waitForSelector('tr[data-sid="guest"]', { state: 'detached' });
    assert.strictEqual(await staged(), null);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('interfaces: the device dialog of the bridge shows its ports and options by tab', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/network/network');
  try {
    const row = s.page.locator('#cbi-network-device tr.cbi-section-table-row', { hasText: 'br-lan' });
    assert.match(await row.textContent(), /Bridge device/);
    assert.match(await row.textContent(), /eth0/);
    await row.locator('.cbi-button-edit').click();
    await s.page.waitForSelector('#modal_overlay .cbi-modal', { state: 'visible' });
    const tabs = await s.page.$$eval('#modal_overlay .cbi-tabmenu li', (l) => l.map((e) => e.getAttribute('data-tab')));
    assert.deepStrictEqual(tabs.filter((x) => x), ['devgeneral', 'devadvanced', 'brport', 'bridgevlan']);
    const dname = '#modal_overlay [id$=".name"] input';
    await type(s.page, dname, 'br-abcdefghijklm');
    assert.match(await s.page.getAttribute(dname, 'data-tooltip'), /^Expecting: valid network device name between 1 and 15 characters/);
    await type(s.page, dname, 'br-abcdefghijkl');
    assert.strictEqual(await s.page.getAttribute(dname, 'data-tooltip'), null);
    await s.page.click('#modal_overlay button:has-text("Dismiss")');
  } finally { await s.close(); }
});

test('revert: staged changes are dropped', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/network/network');
  try {
    await s.page.fill('[id="cbid.network.globals.ula_prefix"] input', 'fd11::/48');
    await s.page.click('.cbi-page-actions .cbi-button-save');
    await s.page.waitForSelector('#indicators [data-indicator="vek-changes"]');
    await s.page.click('#indicators [data-indicator="vek-changes"]');
    await s.page.waitForSelector('#modal_overlay .vek-change-list');
    assert.match(await s.page.textContent('#modal_overlay .vek-change-list'), /vek set network\.globals\.ula_prefix='fd11::\/48'/);
    await s.page.click('#modal_overlay .cbi-button-reset');
    await s.page.waitForFunction(() => /Changes have been reverted\./.test(document.querySelector('#modal_overlay').textContent));
    assert.match(configFile('network'), /option ula_prefix 'fd00:ab:cd::\/48'/);
    // the server's staged value, asked afresh
    const staged = await s.page.evaluate(() => L.require('rpc').then((rpc) =>
      rpc.declare({ object: 'vek', method: 'get', params: ['config', 'section'], expect: { values: {} } })('network', 'globals')
        .then((v) => v.ula_prefix)));
    assert.strictEqual(staged, 'fd00:ab:cd::/48');
  } finally { await s.close(); }
});

test('system: a hostname change reaches etc/config/system', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/system/system');
  try {
    const hostSel = 'input[id^="widget.cbid.system."][id$=".hostname"]';
    await s.page.waitForSelector(hostSel);
    await type(s.page, hostSel, 'host-');
    assert.strictEqual(await s.page.getAttribute(hostSel, 'data-tooltip'), 'Expecting: valid hostname');
    await type(s.page, hostSel, 'router-7');
    // the time servers, a list of two, come along unchanged
    assert.strictEqual((await s.page.$$('[id$=".server"] .item')).length, 2);
    await saveApply(s.page);
    await waitConfig('system', /option hostname 'router-7'/);
    assert.match(configFile('system'), /list server '0\.quenday\.pool\.ntp\.org'\n\tlist server '1\.quenday\.pool\.ntp\.org'/);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('processes: Kill ends a test sleep', async (t) => {
  if (!needHost(t)) return;
  const sleeper = spawn('sleep', ['617'], { stdio: 'ignore' });
  const ended = new Promise((r) => sleeper.once('exit', (code, sig) => r(sig)));
  const s = await session('/cgi-bin/velmor/admin/status/processes');
  try {
    const row = s.page.locator('#processes tr', { hasText: 'sleep 617' }).filter({ hasText: String(sleeper.pid) });
    await row.first().waitFor({ timeout: 15000 });
    await row.first().locator('button', { hasText: 'Kill' }).click();
    const sig = await Promise.race([ended, new Promise((r) => setTimeout(() => r('still running'), 15000))]);
    assert.strictEqual(sig, 'SIGKILL');
  } finally {
    if (sleeper.exitCode === null && sleeper.signalCode === null) sleeper.kill('SIGKILL');
    await s.close();
  }
});

test('firewall zones: deleting a zone removes its forwardings and redirects', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/network/firewall/zones');
  try {
    const rows = await s.page.$$eval('#cbi-firewall-zone tr[data-sid]', (r) => r.map((x) => [x.getAttribute('data-sid'), x.textContent]));
    const wan = rows.find((r) => /^\s*wan/.test(r[1]) || /wan\s*⇒/.test(r[1]));
    assert.ok(wan, JSON.stringify(rows));
    await s.page.click(`tr[data-sid="${wan[0]}"] .cbi-button-remove`);
    await s.page.waitForSelector(`tr[data-sid="${wan[0]}"]`, { state: 'detached' });
    const left = await s.page.evaluate(() => L.require('vek').then((vek) =>
      vek.sections('firewall').map((x) => x['.type'] + ':' + (x.name || x.src || ''))));
    assert.ok(!left.includes('forwarding:lan'), left.join(' '));
    assert.ok(!left.some((x) => x.startsWith('redirect:')), left.join(' '));
    assert.ok(left.includes('zone:lan'));
    await s.page.click('.cbi-page-actions .cbi-button-reset');
  } finally { await s.close(); }
});

test('port forwards: described rows, the port checked, a change saved to etc/config/firewall', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/network/firewall/forwards');
  try {
    const row = s.page.locator('tr.cbi-section-table-row[data-sid]').first();
    assert.strictEqual(await row.getAttribute('data-title'), 'Web <b>server</b>');
    assert.match(await row.textContent(), /Forward to\s*192\.168\.1\.10:80/);
    assert.strictEqual(await s.page.$('#view tr b'), null);
    await row.locator('.cbi-button-edit').click();
    await s.page.waitForSelector('#modal_overlay .cbi-modal', { state: 'visible' });
    const port = '#modal_overlay [id$=".src_dport"] input';
    for (const [v, bad] of [['0', false], ['65535', false], ['65536', true], ['8081', false]]) {
      await type(s.page, port, v);
      assert.strictEqual(await s.page.$eval(port, (e) => e.classList.contains('cbi-input-invalid')), bad, v);
    }
    await modalSave(s.page);
    await saveApply(s.page);
    await waitConfig('firewall', /option src_dport '8081'/);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('NAT rules and IP sets: pages render; a set needs a valid name', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/network/firewall/snats');
  try {
    assert.match(await s.page.textContent('#view'), /Firewall - NAT Rules/);
    await s.page.goto(host.url + '/cgi-bin/velmor/admin/network/firewall/ipsets');
    await lib.waitLoaded(s.page);
    assert.match(await s.page.textContent('#view'), /Firewall - IP sets/);
    await s.page.click('.cbi-section-create .cbi-button-add');
    await s.page.waitForSelector('#modal_overlay .cbi-modal', { state: 'visible' });
    const name = '#modal_overlay [id$=".name"] input';
    await type(s.page, name, 'bad name');
    assert.strictEqual(await s.page.getAttribute(name, 'data-tooltip'), 'The name may only contain letters, digits, "_", "." and "-"');
    await type(s.page, name, 'blocklist');
    await s.page.fill('#modal_overlay [id$=".match"] input', 'src_net');
    await s.page.keyboard.press('Enter');
    await modalSave(s.page);
    await saveApply(s.page);
    await waitConfig('firewall', /config ipset[^]*option name 'blocklist'/);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('DHCP and DNS: the tabs, a static lease with its address checked, saved', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/network/dhcp');
  try {
    const tabs = await s.page.$$eval('#cbi-dhcp-dnsmasq .cbi-tabmenu li', (l) => l.map((e) => e.getAttribute('data-tab')));
    for (const tab of ['general', 'devices', 'filteropts', 'forward', 'limits', 'logging', 'files', 'hosts', 'dnssecopt',
      'ipsets', 'pxe_tftp', 'relay', 'srvhosts', 'mxhosts', 'cnamehosts', 'leases'])
      assert.ok(tabs.includes(tab), tab + ' in ' + tabs.join(' '));
    await s.page.click('#cbi-dhcp-dnsmasq .cbi-tabmenu li[data-tab="hosts"] a');
    const row = s.page.locator('#cbi-dhcp-host tr.cbi-section-table-row', { hasText: 'printer' });
    await row.locator('.cbi-button-edit').click();
    await s.page.waitForSelector('#modal_overlay .cbi-modal', { state: 'visible' });
    const ip = '#modal_overlay [id$=".ip"] input';
    await type(s.page, ip, '1.2.3.4/33');
    assert.match(await s.page.getAttribute(ip, 'data-tooltip'), /^Expecting: /);
    await type(s.page, ip, '192.168.1.51');
    await modalSave(s.page);
    await saveApply(s.page);
    await waitConfig('dhcp', /option ip '192\.168\.1\.51'/);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('routing: a static route is added with its target checked', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/network/routes');
  try {
    for (const title of ['Static IPv4 Routes', 'Static IPv6 Routes', 'IPv4 Rules', 'IPv6 Rules'])
      assert.match(await s.page.textContent('#view'), new RegExp(title));
    await s.page.click('#cbi-network-route .cbi-section-create .cbi-button-add');
    await s.page.waitForSelector('#modal_overlay .cbi-modal', { state: 'visible' });
    const target = '#modal_overlay [id$=".target"] input';
    await type(s.page, target, '1.2.3.4/33');
    assert.match(await s.page.getAttribute(target, 'data-tooltip'), /^Expecting: /);
    await type(s.page, target, '10.0.0.0/8');
    await s.page.click('#modal_overlay .cbi-dropdown[id$=".interface"]');
    await s.page.click('#modal_overlay .cbi-dropdown[id$=".interface"] li[data-value="lan"]');
    await modalSave(s.page);
    await saveApply(s.page);
    await waitConfig('network', /config route[^]*option target '10\.0\.0\.0\/8'/);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('diagnostics: a target that reads as an option is refused; ping runs through the file object', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/network/diagnostics');
  try {
    const execs = [];
    s.page.on('request', (r) => {
      if (r.method() === 'POST' && /\/qobi/.test(r.url()))
        for (const m of [].concat(JSON.parse(r.postData())))
          if (m.params && m.params[1] === 'file' && m.params[2] === 'exec') execs.push(m.params[3]);
    });
    assert.strictEqual(await s.page.inputValue('input[name="ping"]'), 'localhost');
    await type(s.page, 'input[name="ping"]', '-f');
    assert.match(await s.page.getAttribute('input[name="ping"]', 'data-tooltip'), /^Expecting: /);
    await s.page.click('td[data-tool="ping"] button');
    await s.page.waitForSelector('.alert-message');
    assert.match(await s.page.textContent('.alert-message'), /Invalid host name or address: -f/);
    assert.deepStrictEqual(execs, []);
    await type(s.page, 'input[name="ping"]', '127.0.0.1');
    await s.page.click('td[data-tool="ping"] button');
    await s.page.waitForFunction(() => { const o = document.querySelector('.command-output'); return o && o.style.display !== 'none' && !o.querySelector('.spinning'); }, null, { timeout: 20000 });
    assert.strictEqual(execs.length, 1);
    assert.strictEqual(execs[0].command, '/bin/ping');
    assert.deepStrictEqual(execs[0].params.slice(-1), ['127.0.0.1']);
  } finally { await s.close(); }
});

test('SSH access and keys: the port checked and saved; keys listed, a bad one refused, a good one written', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/system/admin/dropbear');
  try {
    const port = 'input[id^="widget.cbid.dropbear."][id$=".Port"]';
    await type(s.page, port, '65536');
    assert.match(await s.page.getAttribute(port, 'data-tooltip'), /^Expecting: /);
    await type(s.page, port, '2222');
    await saveApply(s.page);
    await waitConfig('dropbear', /option Port '2222'/);

    await s.page.goto(host.url + '/cgi-bin/velmor/admin/system/admin/sshkeys');
    await lib.waitLoaded(s.page);
    assert.match(await s.page.textContent('.cbi-dynlist'), /No public keys present yet\./);
    const input = '.cbi-dynlist input[type="text"]';
    await s.page.fill(input, 'ssh-ed25519 AAAAnotakey user@host');
    await s.page.click('.cbi-dynlist .add-item button');
    await s.page.waitForSelector('.alert-message');
    assert.match(await s.page.textContent('.alert-message'), /The given SSH public key is invalid/);
    // a well-formed ed25519 key: the type string, then 32 key bytes
    const blob = Buffer.concat([Buffer.from([0, 0, 0, 11]), Buffer.from('ssh-ed25519'), Buffer.from([0, 0, 0, 32]), Buffer.alloc(32, 7)]);
    const key = 'ssh-ed25519 ' + blob.toString('base64') + ' ' + XSS;
    await s.page.fill(input, key);
    await s.page.click('.cbi-dynlist .add-item button');
    await s.page.waitForSelector('.cbi-dynlist .item');
    assert.match(await s.page.textContent('.cbi-dynlist .item'), /ssh-ed25519, 256 bit/);
    assert.strictEqual(await s.page.textContent('.cbi-dynlist .item strong'), XSS);
    assert.strictEqual(await s.page.$('.cbi-dynlist img'), null);
    assert.strictEqual(fs.readFileSync(path.join(host.root, 'etc/dropbear/authorized_keys'), 'utf8'), key + '\n');
  } finally { await s.close(); }
});

test('HTTP(S) access: the redirect option reaches etc/config/hastrel', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/system/admin/hastrel');
  try {
    await s.page.check('input[data-widget-id="widget.cbid.hastrel.main.redirect_https"]');
    await saveApply(s.page);
    await waitConfig('hastrel', /option redirect_https '1'/);
  } finally { await s.close(); }
});

test('mount points and LEDs: configured entries listed; a trigger brings its own options', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/system/mounts');
  try {
    assert.match(await s.page.textContent('#cbi-fstab-mount'), /UUID: 1234-ABCD/);
    assert.match(await s.page.textContent('#view'), /Generate Config/);
    await s.page.goto(host.url + '/cgi-bin/velmor/admin/system/leds');
    await lib.waitLoaded(s.page);
    await openModal(s.page, 'tr[data-sid="led_test"]');
    assert.strictEqual(await s.page.inputValue('#modal_overlay [id="cbid.system.led_test.delayon"] input'), '500');
    await s.page.selectOption('#modal_overlay [id="cbid.system.led_test.trigger"] select', 'netdev');
    await s.page.waitForSelector('#modal_overlay [id="cbid.system.led_test.mode"]', { state: 'visible' });
    assert.ok(!(await s.page.isVisible('#modal_overlay [id="cbid.system.led_test.delayon"]')));
    await modalSave(s.page);
    await saveApply(s.page);
    await waitConfig('system', /option trigger 'netdev'/);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('flash: the keep list saved; the options map onto exactly the granted command lines; the backup downloads', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/system/flash');
  try {
    const text = await s.page.textContent('#view');
    assert.match(text, /Generate archive/);
    assert.match(text, /Upload archive\.\.\./);
    await s.page.click('.cbi-tabmenu li[data-tab="config"] a').catch(() => {});
    assert.strictEqual(await s.page.inputValue('#sysupgrade-conf'), '/etc/example.conf\n');
    await s.page.fill('#sysupgrade-conf', '/etc/example.conf\n/etc/other \'x\'.conf');
    await s.page.click('#view .cbi-button-save');
    await s.page.waitForSelector('.alert-message');
    assert.strictEqual(fs.readFileSync(path.join(host.root, 'etc/sysupgrade.conf'), 'utf8'), '/etc/example.conf\n/etc/other \'x\'.conf\n');
    // Every choice of the flash dialog (keep settings, keep the package
    // list, force) gives a command line the access list grants, and the
    // list grants no other flag or file.
    const lines = await s.page.evaluate(() => L.require('view.system.flash').then((V) => {
      const f = V.sysupgradeArgs || V.prototype.sysupgradeArgs;
      const out = [];
      for (const keep of [true, false])
        for (const pkgs of keep ? [false, true] : [false])
          for (const force of [false, true])
            out.push(['/sbin/sysupgrade'].concat(f(keep, pkgs, force)).join(' '));
      return out;
    }));
    assert.deepStrictEqual(lines, ['/sbin/sysupgrade /tmp/firmware.bin', '/sbin/sysupgrade --force /tmp/firmware.bin',
      '/sbin/sysupgrade -k /tmp/firmware.bin', '/sbin/sysupgrade -k --force /tmp/firmware.bin',
      '/sbin/sysupgrade -n /tmp/firmware.bin', '/sbin/sysupgrade -n --force /tmp/firmware.bin']);
    const refused = ['/sbin/sysupgrade -n -k /tmp/firmware.bin', '/sbin/sysupgrade --force -k /tmp/firmware.bin',
      '/sbin/sysupgrade -F /tmp/firmware.bin', '/sbin/sysupgrade -k --force /tmp/other.bin',
      '/sbin/sysupgrade -k --force -n /tmp/firmware.bin', '/sbin/sysupgrade -b /tmp/firmware.bin'];
    const granted = await s.page.evaluate((all) => L.require('rpc').then((rpc) => {
      const access = rpc.declare({ object: 'session', method: 'access', params: ['scope', 'object', 'function'],
        expect: { access: false } });
      return Promise.all(all.map((l) => access('file', l, 'exec')));
    }), lines.concat(refused));
    assert.deepStrictEqual(granted, lines.map(() => true).concat(refused.map(() => false)));

    // "Generate archive" downloads the configuration archive.
    await s.page.click('.cbi-tabmenu li[data-tab="actions"] a').catch(() => {});
    const [download] = await Promise.all([s.page.waitForEvent('download', { timeout: 20000 }),
      s.page.click('#view button:has-text("Generate archive")')]);
    assert.match(download.suggestedFilename(), /^backup-[A-Za-z0-9._-]+-\d{4}-\d\d-\d\d\.tar\.gz$/);
    const file = await download.path();
    const listing = require('node:child_process').execFileSync('tar', ['-tzf', file], { encoding: 'utf8' });
    for (const name of ['etc/config/system', 'etc/config/network'])
      assert.ok(listing.split('\n').includes(name), listing);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('overview: the DSL line and the radio\'s networks, device text as text', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/status/overview');
  try {
    await s.page.waitForSelector('#status_dsl td[data-field="Line State"]');
    const dsl = (name) => s.page.textContent(`#status_dsl td[data-field="${name}"]`);
    assert.strictEqual(await dsl('Line State'), 'Showtime');
    assert.strictEqual(await dsl('Line Mode'), 'VDSL2 <b>17a</b>');
    assert.strictEqual(await dsl('Line Uptime'), '1h 2m 5s');
    assert.strictEqual(await dsl('Downstream (rate / SNR / attenuation)'), '100000 kbit/s / 9.5 dB / 12.3 dB');
    assert.strictEqual(await dsl('Upstream (rate / SNR / attenuation)'), '40000 kbit/s / 7.0 dB / -');
    await s.page.waitForSelector('[data-radio="radio0"]');
    assert.match(await s.page.textContent('[data-radio="radio0"]'), /SSID: <img src=x onerror=alert\(1\)>/);
    assert.strictEqual(await s.page.$('#view img'), null);
    assert.strictEqual(await s.page.$('#view b'), null);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('wireless status: the radio\'s live values through velmor-rpc, its station disconnected', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/status/overview');
  try {
    const page = s.page;
    // The status comes from the network daemon's object and the live
    // values from the information object, both asked by the plug-in.
    const radios = await page.evaluate(() => L.require('rpc').then((rpc) =>
      rpc.declare({ object: 'velmor-rpc', method: 'getWirelessDevices' })()));
    const ap = radios.radio0.interfaces[0];
    assert.deepStrictEqual([radios.radio0.up, ap.section, ap.ifname, ap.info.bssid, ap.info.signal],
      [true, 'default_radio0', 'wlan0', '52:54:00:00:00:01', -40]);
    const net = '[data-radio="radio0"] [data-network="default_radio0"]';
    await page.waitForSelector(net);
    const text = await page.textContent(net);
    for (const want of ['BSSID: 52:54:00:00:00:01', 'Encryption: WPA2 PSK (CCMP)', 'Signal: -40 dBm (60%)',
      'Associations: 1'])
      assert.ok(text.includes(want), want + ' in ' + text);
    assert.match(await page.getAttribute('[data-radio="radio0"] .ifacebox-head', 'class'), /\bactive\b/);
    await page.waitForSelector('#wifi_assoclist_table button:has-text("Disconnect")');
    assert.match(await page.textContent('#wifi_assoclist_table'), /52:54:00:AA:BB:CC.*-60 \/ -95 dBm.*54\.0 \/ 65\.0 Mbit\/s/s);
    const recorded = path.join(host.root, 'tmp/del_client.json');
    fs.rmSync(recorded, { force: true });
    await page.click('#wifi_assoclist_table button:has-text("Disconnect")');
    for (let i = 0; i < 300 && !fs.existsSync(recorded); i++) await page.waitForTimeout(100);
    // through the bridge, which adds the caller's session
    const { qobi_rpc_session: sid, ...args } = JSON.parse(fs.readFileSync(recorded, 'utf8'));
    assert.match(sid, /^[0-9a-f]{32}$/);
    assert.deepStrictEqual(args, { addr: '52:54:00:AA:BB:CC', deauth: true, reason: 5, ban_time: 60000 });
    assert.strictEqual(await page.$('#view img'), null);
    assert.deepStrictEqual(page.errors, []);
  } finally { await s.close(); }
});

test('wireless: the radio and its network listed, SSIDs as text; a scanned network joined replacing the radio\'s networks', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/network/wireless');
  try {
    const page = s.page;
    assert.match(await page.textContent('tr[data-sid="radio0"]'), /radio0/);
    assert.match(await page.textContent('tr[data-sid="default_radio0"]'), /SSID: <img src=x onerror=alert\(1\)>/);
    assert.strictEqual(await page.$('#view img'), null);
    await page.click('tr[data-sid="radio0"] button:has-text("Scan")');
    await page.waitForFunction(() => /Join Network: Wireless Scan/.test(document.querySelector('#modal_overlay').textContent));
    await page.waitForSelector('#scan_results button:has-text("Join Network")');
    const rows = await page.$$eval('#scan_results tr.tr:not(.table-titles)', (r) => r.map((x) => x.children[1].textContent));
    assert.deepStrictEqual(rows, [XSS, 'Open cafe']);
    assert.strictEqual(await page.$('#modal_overlay img'), null);
    await page.click('#scan_results tr.tr:not(.table-titles) >> nth=0 >> button:has-text("Join Network")');
    await page.waitForFunction(() => /Joining Network: /.test(document.querySelector('#modal_overlay').textContent));
    await page.check('#modal_overlay input[data-widget-id="widget.cbid.json.join.replace"]');
    await page.fill('#modal_overlay [id="cbid.json.join.key"] input', 'passphrase1');
    await Promise.all([page.waitForNavigation(), page.click('#modal_overlay button:has-text("Submit")')]);
    await lib.waitLoaded(page);
    // The server's staged copy of the session.
    const staged = await page.evaluate(() => L.require('rpc').then((rpc) => {
      const get = rpc.declare({ object: 'vek', method: 'get', params: ['config'], expect: { values: {} } });
      return Promise.all([get('wireless'), get('network'), get('firewall')]);
    }));
    const [w, n, fw] = staged;
    assert.strictEqual(w.default_radio0, undefined, 'replaced');
    const sta = Object.values(w).find((x) => x['.type'] === 'wifi-iface');
    assert.deepStrictEqual([sta.device, sta.mode, sta.ssid, sta.encryption, sta.key, sta.network],
      ['radio0', 'sta', XSS, 'psk2', 'passphrase1', 'wwan']);
    assert.strictEqual(n.wwan.proto, 'dhcp');
    const wan = Object.values(fw).find((x) => x['.type'] === 'zone' && x.name === 'wan');
    assert.ok([].concat(wan.network).includes('wwan'), JSON.stringify(wan.network));
    // nothing committed yet
    assert.match(configFile('wireless'), /option ssid '<img src=x onerror=alert\(1\)>'/);
    assert.deepStrictEqual(page.errors, []);
  } finally { await s.close(); }
});

test('switch: ports from the board and the switch tool; an untagged port in two VLANs is refused, a tagged one saved', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/network/switch');
  try {
    const page = s.page;
    assert.match(await page.textContent('#view'), /Switch "switch0" \(Test <b>switch<\/b>\)/);
    assert.strictEqual(await page.$('#view b'), null);
    const heads = await page.$$eval('#cbi-network-switch_vlan th', (h) => h.map((e) => e.textContent.trim()).filter(Boolean));
    assert.ok(heads.includes('LAN 1 (1000 Mbit/s, full-duplex)'), heads.join(' | '));
    assert.ok(heads.includes('LAN 3 (no link)'), heads.join(' | '));
    assert.ok(heads.includes('CPU (eth0) (1000 Mbit/s, full-duplex)'), heads.join(' | '));
    const sel = 'tr[data-sid="vl2"] [data-name="_port0"] select';
    await page.selectOption(sel, 'u');
    await page.dispatchEvent(sel, 'change');
    await page.click('.cbi-page-actions .cbi-button-save');
    await page.waitForFunction(() => /Save error/.test(document.querySelector('#modal_overlay').textContent));
    assert.match(await page.textContent('#modal_overlay'), /Port LAN 1 \(1000 Mbit\/s, full-duplex\) is untagged in more than one VLAN!/);
    await page.click('#modal_overlay button:has-text("Dismiss")');
    await page.selectOption(sel, 't');
    await saveApply(page);
    await waitConfig('network', /config switch_vlan 'vl2'[^]*?option ports '0t 3 6t'/);
    assert.deepStrictEqual(page.errors, []);
  } finally { await s.close(); }
});

test('graphs: load, traffic and connections from the collector, 5 px per sample, 300 px high', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/status/realtime/load');
  try {
    const page = s.page;
    // The collector keeps 60 records; the graph spans them at 5 px each.
    await page.waitForFunction(() => {
      const p = document.querySelector('#load01');
      return p && (p.getAttribute('points') || '').split(' ').length > 60;
    }, null, { timeout: 30000 });
    const pts = (await page.getAttribute('#load01', 'points')).split(' ').map((p) => p.split(',').map(Number));
    const xs = pts.slice(1, -2).map((p) => p[0]);
    assert.ok(xs.length >= 60, JSON.stringify(pts));
    assert.strictEqual(xs[1] - xs[0], 5);
    assert.strictEqual(Math.round(await page.$eval('.load-graph', (e) => e.getBoundingClientRect().height)), 300);
    await page.waitForFunction(() => document.querySelector('#lb_load00_cur').textContent === '0.25', null, { timeout: 20000 });
    assert.strictEqual(await page.textContent('#lb_load01_cur'), '0.35');
    assert.strictEqual(await page.textContent('#lb_load02_peak'), '0.40');

    await page.goto(host.url + '/cgi-bin/velmor/admin/status/realtime/bandwidth');
    await lib.waitLoaded(page);
    const tabs = await page.$$eval('[data-tab]', (p) => p.map((e) => e.getAttribute('data-tab')));
    const n = tabs.indexOf('eth9');
    assert.ok(n >= 0, tabs.join(' '));
    // about 1000 bytes a second in, 2000 out, as the counters grow
    await page.waitForFunction((n) => /B\/s\)$/.test(document.querySelector(`#lb_bw${n}_00_cur`).textContent) &&
      !/^0\.00 /.test(document.querySelector(`#lb_bw${n}_00_cur`).textContent), n, { timeout: 30000 });
    const rate = (id) => page.textContent(`#lb_bw${n}_${id}_peak`).then((t) => Number(/\(([\d.]+) /.exec(t)[1]) * (/KB\/s/.test(t) ? 1024 : 1));
    const rx = await rate('00'), tx = await rate('01');
    // The pace itself depends on how busy the machine is; out stays twice in.
    assert.ok(rx > 0 && rx < 2000, String(rx));
    assert.ok(tx / rx > 1.5 && tx / rx < 2.5, `${rx} ${tx}`);
    const bw = (await page.getAttribute('[data-tab="eth9"] #rx', 'points')).split(' ').map((p) => p.split(',').map(Number));
    assert.strictEqual(bw[2][0] - bw[1][0], 5);

    await page.goto(host.url + '/cgi-bin/velmor/admin/status/realtime/connections');
    await lib.waitLoaded(page);
    await page.waitForFunction(() => document.querySelector('#lb_conn01_cur').textContent === '1', null, { timeout: 30000 });
    assert.strictEqual(await page.textContent('#lb_conn00_cur'), '1');
    assert.strictEqual(Math.round(await page.$eval('.connections-graph', (e) => e.getBoundingClientRect().height)), 300);
    await page.waitForSelector('#connections td');
    assert.match(await page.textContent('#connections'), /192\.168\.1\.100:40000.*10\.0\.0\.1:80/s);
    assert.deepStrictEqual(page.errors, []);
  } finally { await s.close(); }
});

test('firewall status: the live nftables rule set by table and chain, comments as text', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/status/nftables');
  try {
    const page = s.page;
    await page.waitForSelector('#nftables .nft-table');
    assert.match(await page.textContent('[data-table="inet kesm4"] h3'), /Table kesm4 \(family inet\)/);
    assert.match(await page.textContent('[data-chain="input"] h4'), /Chain input \(hook input, priority 0, policy drop\)/);
    const rule = await page.textContent('[data-chain="input"] .tr:not(.table-titles)');
    assert.match(rule, /meta iifname br-lan counter: 12 packets, 3400 bytes jump input_lan/);
    assert.match(rule, /<img src=x onerror=alert\(1\)>/);
    assert.match(await page.textContent('[data-chain="input_lan"]'), /tcp dport 22 accept/);
    assert.match(await page.textContent('.nft-sets'), /blocked \(ipv4_addr\): 192\.0\.2\.1, 198\.51\.100\.0\/24/);
    assert.strictEqual(await page.$('#view img'), null);
    assert.deepStrictEqual(page.errors, []);
  } finally { await s.close(); }
});

test('channel analysis: the radio\'s scan drawn over its channels, SSIDs as text', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/status/channel_analysis');
  try {
    const page = s.page;
    await page.waitForSelector('[data-radio="radio0"] .channel-graph polygon');
    const hills = await page.$$eval('[data-radio="radio0"] .channel-graph polygon',
      (p) => p.map((e) => [e.getAttribute('data-ssid'), e.getAttribute('fill')]));
    assert.deepStrictEqual(hills.map((h) => h[0]), [XSS, 'Open cafe']);
    // each SSID its own colour from the generator
    const colors = await page.evaluate((names) => L.require('tools.prng').then((p) => names.map((n) => p.derive_color(n))), [XSS, 'Open cafe']);
    assert.deepStrictEqual(hills.map((h) => h[1]), colors);
    assert.deepStrictEqual(await page.$$eval('[data-radio="radio0"] .channel-graph > text', (t) => t.map((e) => e.textContent).slice(0, 3)),
      ['1', '6', '11']);
    const rows = await page.$$eval('[data-radio="radio0"] .channel-networks .tr:not(.table-titles)',
      (r) => r.map((x) => Array.from(x.children).map((c) => c.textContent)));
    assert.deepStrictEqual(rows, [[XSS, '6', '-50 dBm', '52:54:00:00:00:99'], ['Open cafe', '1', '-70 dBm', '52:54:00:00:00:98']]);
    assert.strictEqual(await page.$('#view img'), null);
    assert.deepStrictEqual(page.errors, []);
  } finally { await s.close(); }
});

test('legacy firewall status: chains with counters and rules as text; the counters reset', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/status/nftables');
  try {
    const page = s.page;
    await Promise.all([page.waitForNavigation(), page.click('a:has-text("Show iptables rules")')]);
    await lib.waitLoaded(page);
    await page.waitForSelector('#iptables');
    assert.deepStrictEqual(await page.$$eval('#iptables [data-table]', (b) => b.map((e) => e.getAttribute('data-table'))), ['IPv4 filter']);
    assert.match(await page.textContent('[data-chain="IPv4 filter INPUT"] h4'), /Chain INPUT \(Policy: DROP, Packets: 5, Traffic: 300\.00 B\)/);
    const rows = await page.$$eval('[data-chain="IPv4 filter INPUT"] .tr:not(.table-titles)',
      (r) => r.map((x) => Array.from(x.children).map((c) => c.textContent)));
    assert.deepStrictEqual(rows[1], ['2', '3', '180.00 B', 'zone_lan', 'all', '--', 'br-lan', '*', '0.0.0.0/0', '0.0.0.0/0',
      '/* <img src=x onerror=alert(1)> */']);
    assert.match(await page.textContent('[data-chain="IPv4 filter zone_lan"]'), /Chain zone_lan \(References: 1\)/);
    assert.strictEqual(await page.$('#view img'), null);
    await page.click('button:has-text("Reset Counters")');
    for (let i = 0; i < 100 && !fs.existsSync(path.join(host.root, 'tmp/iptables-zeroed')); i++)
      await new Promise((r) => setTimeout(r, 100));
    assert.ok(fs.existsSync(path.join(host.root, 'tmp/iptables-zeroed')));
    assert.deepStrictEqual(page.errors, []);
  } finally { await s.close(); }
});

test('text pages: the kernel and system logs as text; the crontab and custom rules saved, their services told', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/status/logs/dmesg');
  try {
    const page = s.page;
    // Without the raw priorities; markup stays text.
    assert.strictEqual(await page.inputValue('#syslog'),
      '[    0.000000] Booting Kavro <img src=x onerror=alert(1)>\n[    1.500000] second line');
    await page.goto(host.url + '/cgi-bin/velmor/admin/status/logs/syslog');
    await lib.waitLoaded(page);
    assert.strictEqual(await page.inputValue('#syslog'),
      'Fri Jan  1 00:00:00 2027 daemon.info test: <img src=x onerror=alert(1)> café');
    for (const [where, file, service, call] of [
      ['/cgi-bin/velmor/admin/system/crontab', 'etc/crontabs/root', 'cron', 'reload'],
      ['/cgi-bin/velmor/admin/network/firewall/custom', 'etc/firewall.user', 'firewall', 'restart']]) {
      await page.goto(host.url + where);
      await lib.waitLoaded(page);
      const before = fs.readFileSync(path.join(host.root, file), 'utf8');
      assert.strictEqual(await page.inputValue('#view textarea'), before);
      // Quotes, markup and non-ASCII survive; line ends become "\n", one at the end.
      const text = `# "quoted" 'single' ${XSS} \u00e9\r\n*/5 * * * * echo hi\r\n\r\n`;
      await page.fill('#view textarea', text);
      await page.click('.cbi-page-actions .cbi-button-save');
      await page.waitForFunction(() => /Contents have been saved\./.test(document.body.textContent));
      const calls = path.join(host.root, 'tmp', service + '.calls');
      for (let i = 0; i < 300 && !fs.existsSync(calls); i++) await page.waitForTimeout(100);
      assert.strictEqual(fs.readFileSync(path.join(host.root, file), 'utf8'),
        `# "quoted" 'single' ${XSS} \u00e9\n*/5 * * * * echo hi\n`);
      assert.strictEqual(fs.readFileSync(calls, 'utf8'), call + '\n');
    }
    assert.strictEqual(await page.$('#view img'), null);
    assert.deepStrictEqual(page.errors, []);
  } finally { await s.close(); }
});

test('session expiry: a session the server ended shows the login modal', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/status/overview');
  try {
    const sid = await s.page.evaluate(() => L.env.sessionid);
    // The session ends on the server, as its time-out would end it.
    const build = process.env.QUENDAY_BUILD || path.resolve(__dirname, '../../build/host');
    require('node:child_process').execFileSync(path.join(build, 'userland/qobi/qobi'),
      ['-s', path.join(host.root, 'var/run/qobi/qobi.sock'), 'call', 'session', 'destroy', JSON.stringify({ qobi_rpc_session: sid })]);
    await s.page.waitForFunction(() => /Session expired/.test(document.querySelector('#modal_overlay').textContent) &&
      document.body.classList.contains('modal-overlay-active'), null, { timeout: 30000 });
    assert.match(await s.page.textContent('#modal_overlay'), /A new login is required since the authentication session expired\./);
    await Promise.all([s.page.waitForNavigation(), s.page.click('#modal_overlay button:has-text("Log in…")')]);
    assert.ok(await s.page.$('input[name="velmor_password"]'), 'the login form again');
  } finally { await s.close(); }
});

test('interfaces: protocols the network daemon lacks are offered for installation, not for choice', async (t) => {
  if (!needHost(t)) return;
  const s = await session('/cgi-bin/velmor/admin/network/network');
  try {
    const page = s.page;
    await openModal(page, 'tr[data-sid="wan"]');
    const choices = await page.$$eval('#modal_overlay [id="cbid.network.wan.proto"] option', (o) => o.map((e) => e.value));
    assert.deepStrictEqual(choices.slice().sort(), ['dhcp', 'dhcpv6', 'none', 'static']);
    const hint = '#modal_overlay [id="cbi-network-wan-_install_protos"]';
    assert.match(await page.textContent(`${hint}`), /ppp-mod-pppoe/);
    await Promise.all([page.waitForNavigation(), page.click('#modal_overlay button:has-text("Install protocol extensions...")')]);
    await lib.waitLoaded(page);
    assert.match(page.url(), /admin\/system\/zaru\?query=/);
    assert.match(await page.inputValue('#view input[type="text"]'), /ppp-mod-pppoe/);
  } finally { await s.close(); }
});
