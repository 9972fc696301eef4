'use strict';
// The client in headless chromium: login, overview, interfaces, apply,
// revert, session expiry, zones, processes, load graph and bad input.
// Against the fixture server by default; with VELMOR_URL against a running
// host (the checks that need the fixture's insides are skipped there).

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const lib = require('./lib');

const XSS = '<img src=x onerror=alert(1)>';

let browser;
test.before(async () => { browser = await lib.launch(); });
test.after(async () => { if (browser) await browser.close(); });

async function session(where, opts, fixtureOpts) {
  const t = await lib.target(fixtureOpts);
  let s;
  try { s = await lib.session(browser, t, where, opts); } catch (e) { await t.close(); throw e; }
  return { t, context: s.context, page: s.page, async close() { await s.close(); await t.close(); } };
}

function configFile(t, pkg) {
  return fs.readFileSync(path.join(t.fixture.state.root, 'etc/config', pkg), 'utf8');
}

test('login: 403 with the login page, then an HttpOnly SameSite=Strict session cookie', async () => {
  const t = await lib.target();
  const { context, page } = await lib.newPage(browser);
  try {
    await lib.checkedLogin(page, t, '/cgi-bin/velmor/admin/status/overview', 'login.png');
  } finally { await context.close(); await t.close(); }
});

test('overview: live system values, uptime advancing across a poll, device text as text', async () => {
  const s = await session('/cgi-bin/velmor/admin/status/overview');
  try {
    const field = (name) => s.page.textContent(`td[data-field="${name}"]`);
    assert.strictEqual(await field('Hostname'), 'Quenday');
    const up1 = await field('Uptime');
    await s.page.waitForFunction((u) => document.querySelector('td[data-field="Uptime"]').textContent !== u, up1, { timeout: 10000 });
    if (s.t.fixture) {
      assert.strictEqual(await field('Model'), 'Test board <b>v1</b>');
      assert.strictEqual(await s.page.$('td[data-field="Model"] b'), null);
      await s.page.waitForSelector('#status_leases td');
      assert.match(await s.page.textContent('#status_leases'), /<img src=x onerror=alert\(1\)>/);
      // Storage: root and temporary space, then the other mounts (the
      // device name as text); ports: link and the networks each is in.
      await s.page.waitForSelector('.ports-status-table [data-port="eth1"]');
      const storage = await s.page.evaluate(() => Array.from(document.querySelectorAll('#view .cbi-progressbar'))
        .map((b) => b.closest('tr') && b.closest('tr').textContent + '=' + b.title).filter(Boolean));
      assert.ok(storage.includes('Disk space=6.00 MB / 8.00 MB (75%)'), storage.join(' | '));
      assert.ok(storage.includes('Temp space=0.00 B / 128.00 MB (0%)'), storage.join(' | '));
      assert.ok(storage.includes('/mnt/usb (<img src=x onerror=alert(1)>)=3.00 GB / 4.00 GB (75%)'), storage.join(' | '));
      assert.strictEqual(await s.page.textContent('[data-port="eth0"] .port-link'), '1000 Mbit/s, full-duplex');
      assert.match(await s.page.textContent('[data-port="eth1"] .ifacebox-head'), /eth1\s*wan/);
      // The DSL line; its mode text stays text.
      const dsl = (name) => s.page.textContent(`#status_dsl td[data-field="${name}"]`);
      assert.strictEqual(await dsl('Line State'), 'Showtime');
      assert.strictEqual(await dsl('Line Mode'), 'VDSL2 <b>17a</b>');
      assert.strictEqual(await dsl('Line Uptime'), '1h 2m 5s');
      assert.strictEqual(await dsl('Downstream (rate / SNR / attenuation)'), '100000 kbit/s / 9.5 dB / 12.3 dB');
      assert.strictEqual(await dsl('Upstream (rate / SNR / attenuation)'), '40000 kbit/s / 7.0 dB / -');
      assert.strictEqual(await s.page.$('#view img'), null);
    }
    assert.deepStrictEqual(s.page.errors, []);
    await s.page.screenshot({ path: path.join(lib.artefactDir(), 'overview-light.png'), fullPage: true });
    await s.page.goto(s.t.url + '/cgi-bin/velmor/admin/status/overview?theme=dark');
    await lib.waitLoaded(s.page);
    assert.strictEqual(await s.page.getAttribute('html', 'data-darkmode'), 'true');
    await s.page.screenshot({ path: path.join(lib.artefactDir(), 'overview-dark.png'), fullPage: true });
  } finally { await s.close(); }
});

test('three calls in one frame reach the server as one array POST', async (t) => {
  const s = await session('/cgi-bin/velmor/admin/status/overview');
  try {
    if (!s.t.fixture) return t.skip('needs the fixture');
    s.t.fixture.state.posts.length = 0;
    await s.page.evaluate(() => L.require('rpc').then((rpc) => {
      const f = rpc.declare({ object: 'file', method: 'stat', params: ['path'] });
      return Promise.all([f('/batch/1'), f('/batch/2'), f('/batch/3')]);
    }));
    const ours = (m) => m && m.params && m.params[1] === 'file' && /^\/batch\//.test(m.params[3].path);
    const carrying = s.t.fixture.state.posts.filter((p) => (Array.isArray(p) ? p : [p]).some(ours));
    assert.strictEqual(carrying.length, 1, 'one POST carries the three calls');
    assert.ok(Array.isArray(carrying[0]));
    assert.deepStrictEqual(carrying[0].filter(ours).map((m) => m.params[3].path), ['/batch/1', '/batch/2', '/batch/3']);
  } finally { await s.close(); }
});

async function openEdit(page, name) {
  await page.click(`tr[data-sid="${name}"] .cbi-button-edit`);
  await page.waitForSelector('#modal_overlay .cbi-modal', { state: 'visible' });
}

test('interfaces: an invalid address is marked, a good one is saved and applied with rollback', async () => {
  const s = await session('/cgi-bin/velmor/admin/network/network');
  try {
    await s.page.screenshot({ path: path.join(lib.artefactDir(), 'interfaces-light.png'), fullPage: true });
    await s.page.goto(s.t.url + '/cgi-bin/velmor/admin/network/network?theme=dark');
    await lib.waitLoaded(s.page);
    await s.page.screenshot({ path: path.join(lib.artefactDir(), 'interfaces-dark.png'), fullPage: true });
    await openEdit(s.page, 'lan');
    const input = '#modal_overlay [id="cbid.network.lan.ipaddr"] input';
    await s.page.fill(input, '300.1.1.1');
    await s.page.dispatchEvent(input, 'keyup');
    assert.ok(await s.page.$eval(input, (e) => e.classList.contains('cbi-input-invalid')));
    assert.match(await s.page.getAttribute(input, 'data-tooltip'), /^Expecting: /);
    await s.page.fill(input, '192.168.5.1');
    await s.page.dispatchEvent(input, 'keyup');
    assert.ok(!(await s.page.$eval(input, (e) => e.classList.contains('cbi-input-invalid'))));
    await s.page.click('#modal_overlay .cbi-modal .cbi-button-positive');
    await s.page.waitForSelector('#modal_overlay .cbi-modal', { state: 'hidden' });
    await s.page.waitForSelector('#indicators [data-indicator="vek-changes"]');
    await s.page.click('.cbi-page-actions .cbi-combo-main');
    await s.page.waitForFunction(() => /Configuration changes applied\./.test(document.querySelector('#modal_overlay').textContent), null, { timeout: 15000 });
    if (s.t.fixture)
      assert.match(configFile(s.t, 'network'), /option ipaddr '192\.168\.5\.1'/);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('apply: changing the interface the browser comes through asks first', async (t) => {
  if (process.env.VELMOR_URL) return t.skip('needs the fixture');
  const s = await session('/cgi-bin/velmor/admin/network/network', {}, { inbound: ['lan'] });
  try {
    await openEdit(s.page, 'lan');
    const input = '#modal_overlay [id="cbid.network.lan.ipaddr"] input';
    await s.page.fill(input, '192.168.7.1');
    await s.page.dispatchEvent(input, 'keyup');
    await s.page.click('#modal_overlay .cbi-modal .cbi-button-positive');
    await s.page.waitForSelector('#indicators [data-indicator="vek-changes"]');
    await s.page.click('.cbi-page-actions .cbi-combo-main');
    await s.page.waitForFunction(() => /Connectivity change/.test(document.querySelector('#modal_overlay').textContent));
    assert.match(await s.page.textContent('#modal_overlay'),
      /The network access to this device could be interrupted by changing settings of the "lan" interface\./);
    assert.match(await s.page.textContent('#modal_overlay'), /within 90 seconds/);
    await s.page.click('#modal_overlay button:has-text("Apply and keep settings")');
    await s.page.waitForFunction(() => /Configuration changes applied\./.test(document.querySelector('#modal_overlay').textContent), null, { timeout: 15000 });
    assert.match(configFile(s.t, 'network'), /option ipaddr '192\.168\.7\.1'/);
    assert.strictEqual(s.t.fixture.state.rollback, null);   // unchecked: nothing to roll back
  } finally { await s.close(); }
});

test('apply: a refused apply shows the server\'s text as text; an unconfirmed one is rolled back', async (t) => {
  if (process.env.VELMOR_URL) return t.skip('needs the fixture');
  let refuse = true, csrf = null;
  const hooks = {
    vek(action, state, form) {
      if (action === 'apply_rollback' && refuse) return { status: 503, body: '<b>busy</b>' };
      // The device never answers the confirmation with the apply's token;
      // asked after the deadline (with the page's own token), it reports
      // the rollback done.
      if (action === 'confirm') return form.get('token') === csrf ? { status: 204, body: '' } : { status: 500, body: '' };
      return null;
    },
  };
  const s = await session('/cgi-bin/velmor/admin/system/system', {}, { hooks, env: { apply_rollback: 3 } });
  try {
    const page = s.page;
    csrf = await page.evaluate(() => L.env.token);
    const sel = 'input[id^="widget.cbid.system."][id$=".hostname"]';
    await page.fill(sel, 'rolled');
    await page.dispatchEvent(sel, 'keyup');
    await page.click('.cbi-page-actions .cbi-combo-main');
    await page.waitForFunction(() => /Apply request failed with status/.test(document.querySelector('#modal_overlay').textContent));
    assert.strictEqual(await page.textContent('#modal_overlay code'), '<b>busy</b>');
    assert.strictEqual(await page.$('#modal_overlay code b'), null);
    refuse = false;
    const confirms = [];
    page.on('requestfinished', (r) => { if (/\/admin\/vek\/confirm/.test(r.url())) confirms.push(r.timing().startTime); });
    await page.waitForFunction(() => !document.body.classList.contains('modal-overlay-active'), null, { timeout: 15000 });
    await page.click('.cbi-page-actions .cbi-combo-main');
    await page.waitForFunction(() => /Configuration changes have been rolled back!/.test(document.querySelector('#modal_overlay').textContent),
      null, { timeout: 30000 });
    const text = await page.textContent('#modal_overlay');
    assert.match(text, /could not be reached within 3 seconds/);
    // Confirmations at most once a second (the browser's own times, with
    // room for a late start), however fast the refusals come.
    confirms.sort((a, b) => a - b);
    assert.ok(confirms.length >= 2, JSON.stringify(confirms));
    for (let i = 1; i < confirms.length; i++)
      assert.ok(confirms[i] - confirms[i - 1] >= 500, JSON.stringify(confirms));
    for (const b of ['Dismiss', 'Revert changes', 'Apply unchecked'])
      assert.ok(await page.$(`#modal_overlay button:has-text("${b}")`), b);
    assert.deepStrictEqual(page.errors, []);
  } finally { await s.close(); }
});

test('interfaces: adding checks the name; a new interface is created and deleted with its cascade', async () => {
  const s = await session('/cgi-bin/velmor/admin/network/network');
  try {
    await s.page.click('.cbi-section-create .cbi-button-add');
    await s.page.waitForSelector('#modal_overlay [id="cbid.network._new_.name"] input');
    const name = '#modal_overlay [id="cbid.network._new_.name"] input';
    await s.page.fill(name, 'lan');
    await s.page.dispatchEvent(name, 'keyup');
    assert.strictEqual(await s.page.getAttribute(name, 'data-tooltip'), 'The interface name is already used');
    await s.page.fill(name, 'guest');
    await s.page.dispatchEvent(name, 'keyup');
    await s.page.selectOption('#modal_overlay [id="cbid.network._new_.proto"] select', 'none');
    await s.page.click('#modal_overlay .cbi-button-positive');
    await s.page.waitForSelector('#modal_overlay .cbi-modal [id="cbid.network.guest.proto"]', { timeout: 10000 });
    await s.page.click('#modal_overlay .cbi-modal .cbi-button-positive');
    await s.page.waitForSelector('tr[data-sid="guest"]');
    if (s.t.fixture)
      assert.strictEqual(s.t.fixture.state.staged.network.guest.proto, 'none');
    await s.page.click('tr[data-sid="guest"] .cbi-button-remove');
    await s.page.waitForSelector('tr[data-sid="guest"]', { state: 'detached' });
    if (s.t.fixture)
      assert.strictEqual(s.t.fixture.state.staged.network.guest, undefined);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('revert: staged changes are dropped', async () => {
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
    if (s.t.fixture)
      assert.strictEqual(s.t.fixture.state.staged.network.globals.ula_prefix, 'fd00:ab:cd::/48');
  } finally { await s.close(); }
});

test('an expired session shows the login modal', async (t) => {
  const s = await session('/cgi-bin/velmor/admin/status/overview');
  try {
    if (!s.t.fixture) return t.skip('needs the fixture');
    s.t.fixture.expireSessions();
    await s.page.waitForFunction(() => /Session expired/.test(document.querySelector('#modal_overlay').textContent) &&
      document.body.classList.contains('modal-overlay-active'), null, { timeout: 10000 });
    assert.match(await s.page.textContent('#modal_overlay'), /A new login is required since the authentication session expired\./);
    assert.match(await s.page.textContent('#modal_overlay'), /Log in…/);
  } finally { await s.close(); }
});

test('firewall zones: deleting a zone removes its forwardings and rules', async (t) => {
  const s = await session('/cgi-bin/velmor/admin/network/firewall/zones');
  try {
    if (!s.t.fixture) return t.skip('needs the fixture');
    const styles = await s.page.$$eval('.zonebadge', (b) => b.map((e) => e.getAttribute('style')));
    assert.ok(styles.some((st) => /--zone-color-rgb:144, 240, 144/.test(st)), 'lan badge green');
    const row = await s.page.$$eval('tr[data-sid]', (rows) => rows.map((r) => [r.getAttribute('data-sid'), r.textContent]));
    const wan = row.find((r) => /wan/.test(r[1]) && !/lan⇒/.test(r[1]))[0];
    await s.page.click(`tr[data-sid="${wan}"] .cbi-button-remove`);
    await s.page.waitForSelector(`tr[data-sid="${wan}"]`, { state: 'detached' });
    const types = Object.values(s.t.fixture.state.staged.firewall).map((x) => x['.type'] + ':' + (x.name || x.src || ''));
    assert.ok(!types.includes('forwarding:lan'), types.join(' '));
    assert.ok(!types.includes('rule:Allow-DHCP-Renew'), types.join(' '));
    assert.ok(types.includes('zone:lan'));
  } finally { await s.close(); }
});

test('processes: Kill ends the test sleep; command text stays text', async (t) => {
  const s = await session('/cgi-bin/velmor/admin/status/processes');
  try {
    if (!s.t.fixture) return t.skip('needs the fixture');
    const pid = s.t.fixture.state.sleeper.pid;
    assert.ok(await s.page.$(`text=${XSS}`), 'command shown literally');
    const row = s.page.locator('tr', { hasText: 'sleep 600' });
    await row.locator('button', { hasText: 'Kill' }).click();
    await s.page.waitForFunction(() => !/sleep 600/.test(document.querySelector('#view').textContent), null, { timeout: 10000 });
    assert.strictEqual(s.t.fixture.state.sleeper.signalCode, 'SIGKILL');
    assert.throws(() => process.kill(pid, 0));
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('load graph: 60 samples, 5 px apart, in a 300 px high graph', async () => {
  const s = await session('/cgi-bin/velmor/admin/status/realtime/load');
  try {
    await s.page.waitForFunction(() => {
      const p = document.querySelector('#load01');
      return p && (p.getAttribute('points') || '').split(' ').length > 60;
    }, null, { timeout: 15000 });
    const pts = (await s.page.getAttribute('#load01', 'points')).split(' ').map((p) => p.split(',').map(Number));
    const xs = pts.slice(1, -2).map((p) => p[0]);
    assert.ok(xs.length >= 60);
    assert.strictEqual(xs[1] - xs[0], 5);
    const h = await s.page.$eval('.load-graph', (e) => e.getBoundingClientRect().height);
    assert.strictEqual(Math.round(h), 300);
    assert.notStrictEqual(await s.page.textContent('#lb_load00_peak'), '-');
    // the menus: one mode (hidden), the main menu, the tab of the fourth level
    if (s.t.fixture) {
      assert.ok(await s.page.$('#tabmenu li.tabmenu-item-load.active'));
      assert.strictEqual(await s.page.$eval('#modemenu', (e) => e.style.display), 'none');
      assert.deepStrictEqual(await s.page.$$eval('#topmenu > ul > li > a', (a) => a.map((e) => e.textContent)), ['Status', 'System', 'Network']);
    }
  } finally { await s.close(); }
});

test('system: a hostname change reaches etc/config/system', async () => {
  const s = await session('/cgi-bin/velmor/admin/system/system');
  try {
    const host = 'input[id="widget.cbid.system.sys.hostname"]';
    await s.page.waitForSelector(host);
    if (s.t.fixture)
      assert.strictEqual(await s.page.inputValue('input[id="widget.cbid.system.sys.description"]'), XSS);
    await s.page.fill(host, 'host-');
    await s.page.dispatchEvent(host, 'keyup');
    assert.strictEqual(await s.page.getAttribute(host, 'data-tooltip'), 'Expecting: valid hostname');
    await s.page.click('.cbi-page-actions .cbi-button-save');
    await s.page.waitForFunction(() => /Save error/.test(document.querySelector('#modal_overlay').textContent));
    assert.match(await s.page.textContent('#modal_overlay'),
      /An error occurred while saving the form:\s*Option "Hostname" contains an invalid input value\. Expecting: valid hostname/);
    await s.page.click('#modal_overlay button:has-text("Dismiss")');
    await s.page.fill(host, 'router-7');
    await s.page.dispatchEvent(host, 'keyup');
    await s.page.click('.cbi-page-actions .cbi-combo-main');
    await s.page.waitForFunction(() => /Configuration changes applied\./.test(document.querySelector('#modal_overlay').textContent), null, { timeout: 15000 });
    if (s.t.fixture)
      assert.match(configFile(s.t, 'system'), /option hostname 'router-7'/);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('forms: dependencies with !reverse, !contains, !default; JSON maps; flags', async () => {
  const s = await session('/cgi-bin/velmor/admin/status/processes');
  try {
    const res = await s.page.evaluate(() => L.require('form').then((form) => {
      const m = new form.JSONMap({ s: { a: 'xy', l: ['p', 'q'], f: '1' }, ports: [{ '.name': 'p0' }, {}], vlans: [{}] });
      const sec = m.section(form.NamedSection, 's', 's');
      const o = {};
      o.a = sec.option(form.Value, 'a', 'A');
      o.l = sec.option(form.DynamicList, 'l', 'L');
      o.f = sec.option(form.Flag, 'f', 'F');
      o.rev = sec.option(form.Value, 'rev'); o.rev.depends({ a: 'xy', '!reverse': true });
      o.re = sec.option(form.Value, 're'); o.re.depends('a', /^x/);
      o.def = sec.option(form.Value, 'def'); o.def.depends('a', 'zz'); o.def.depends({ '!default': true });
      o.def2 = sec.option(form.Value, 'def2'); o.def2.depends('a', 'xy'); o.def2.depends({ '!default': true });
      o.con = sec.option(form.Value, 'con'); o.con.depends({ l: 'q', '!contains': true });
      o.con2 = sec.option(form.Value, 'con2'); o.con2.depends({ l: 'r', '!contains': true });
      o.chain = sec.option(form.Value, 'chain'); o.chain.depends('re', '');
      return m.render().then((node) => {
        document.querySelector('#view').appendChild(node);
        m.checkDepends();
        const active = {};
        for (const k of Object.keys(o)) active[k] = o[k].isActive('s');
        return {
          active,
          id: node.id, cls: node.className,
          field: !!node.querySelector('[data-field="cbid.json.s.a"]'),
          flag: [o.f.textvalue('s'), (o.f.cfgvalue('s', '0'), o.f.textvalue('s'))],
          sections: m.data.sections('json').map((x) => x['.name']),
        };
      });
    }));
    assert.deepStrictEqual(res.active, { a: true, l: true, f: true, rev: false, re: true, def: true, def2: true, con: true, con2: false, chain: true });
    assert.strictEqual(res.id, 'cbi-json');
    assert.strictEqual(res.cls, 'cbi-map');
    assert.ok(res.field);
    assert.deepStrictEqual(res.flag, ['Yes', 'No']);
    // array items by their running index; the plain object counts as 9999
    assert.deepStrictEqual(res.sections, ['p0', 'ports2', 'vlans3', 's']);
  } finally { await s.close(); }
});

test('widgets: each kind renders, reads and writes its value; edits fire widget-update and widget-change', async () => {
  const s = await session('/cgi-bin/velmor/admin/status/processes');
  try {
    const page = s.page;
    await page.evaluate((xss) => L.require('ui').then((ui) => {
      const box = document.createElement('div');
      box.id = 'widgets';
      document.querySelector('#view').appendChild(box);
      window.w = {
        text: new ui.Textfield('a', { id: 'w-text', datatype: 'uinteger' }),
        pass: new ui.Textfield('s3cret', { id: 'w-pass', password: true }),
        area: new ui.Textarea('one\ntwo', { id: 'w-area' }),
        check: new ui.Checkbox('1', { id: 'w-check' }),
        checkYes: new ui.Checkbox('no', { id: 'w-check2', value_enabled: 'yes', value_disabled: 'no' }),
        select: new ui.Select('b', { a: 'A', b: xss }, { id: 'w-select' }),
        radio: new ui.Select('a', { a: 'A', b: 'B' }, { id: 'w-radio', widget: 'radio', orientation: 'horizontal' }),
        combo: new ui.Combobox('x', { x: 'X' }, { id: 'w-combo' }),
        button: new ui.ComboButton('save', { save: 'Save it', apply: 'Apply it' }, { id: 'w-button', click: (ev, v) => { window.clicked = v; } }),
        list: new ui.DynamicList(['p', xss], null, { id: 'w-list' }),
        hidden: new ui.Hiddenfield('h', { id: 'w-hidden' }),
      };
      window.events = [];
      for (const [k, v] of Object.entries(window.w)) {
        const node = v.render();
        box.appendChild(node);
        node.addEventListener('widget-update', () => window.events.push(k + ':update'));
        node.addEventListener('widget-change', () => window.events.push(k + ':change'));
      }
    }), XSS);
    const value = (k) => page.evaluate((k) => window.w[k].getValue(), k);
    assert.deepStrictEqual(await page.evaluate(() => Object.fromEntries(Object.entries(window.w).map(([k, v]) => [k, v.getValue()]))),
      { text: 'a', pass: 's3cret', area: 'one\ntwo', check: '1', checkYes: 'no', select: 'b', radio: 'a', combo: 'x',
        button: 'save', list: ['p', XSS], hidden: 'h' });
    // Choices and list items as text.
    assert.strictEqual(await page.$('#widgets img'), null);
    // The password field hides its text until revealed.
    assert.strictEqual(await page.getAttribute('[id="widget.w-pass"]', 'type'), 'password');
    await page.click('[id="w-pass"] button');
    assert.strictEqual(await page.getAttribute('[id="widget.w-pass"]', 'type'), 'text');
    // Typing: an update per key, a change once committed; the datatype checked.
    await page.fill('[id="widget.w-text"]', '');
    await page.type('[id="widget.w-text"]', '12x');
    assert.ok(await page.$eval('[id="widget.w-text"]', (e) => e.classList.contains('cbi-input-invalid')));
    assert.strictEqual(await page.evaluate(() => window.w.text.isValid()), false);
    await page.fill('[id="widget.w-text"]', '12');
    await page.dispatchEvent('[id="widget.w-text"]', 'keyup');
    await page.dispatchEvent('[id="widget.w-text"]', 'change');
    assert.strictEqual(await page.evaluate(() => window.w.text.isValid()), true);
    assert.strictEqual(await value('text'), '12');
    await page.click('[id="w-check"] input[type="checkbox"]');
    await page.click('[id="w-check2"] input[type="checkbox"]');
    assert.deepStrictEqual([await value('check'), await value('checkYes')], ['0', 'yes']);
    await page.selectOption('[id="widget.w-select"]', 'a');
    await page.check('[id="w-radio"] input[value="b"]');
    assert.deepStrictEqual([await value('select'), await value('radio')], ['a', 'b']);
    const events = await page.evaluate(() => window.events);
    for (const e of ['text:update', 'text:change', 'check:change', 'checkYes:change', 'select:change', 'radio:change'])
      assert.ok(events.includes(e), e + ' in ' + events.join(' '));
    // Set from the code: the new value read back, no events from the
    // single-value kinds.
    await page.evaluate(() => {
      window.events.length = 0;
      window.w.area.setValue('three'); window.w.check.setValue('1');
      window.w.hidden.setValue('g'); window.w.select.setValue('b');
      const before = window.events.length;
      window.w.list.setValue(['r']);
      window.events.length = before;
    });
    assert.deepStrictEqual([await value('area'), await value('check'), await value('list'), await value('hidden'), await value('select')],
      ['three', '1', ['r'], 'g', 'b']);
    assert.strictEqual(await page.inputValue('[id="widget.w-area"]'), 'three');
    assert.deepStrictEqual(await page.evaluate(() => window.events), []);
    // The combo button's main action.
    await page.click('#widgets .cbi-button:has-text("Save it")');
    assert.strictEqual(await page.evaluate(() => window.clicked), 'save');
    assert.deepStrictEqual(page.errors, []);
  } finally { await s.close(); }
});

test('interfaces: another protocol asks "Really switch protocol?" and brings its own options', async () => {
  const s = await session('/cgi-bin/velmor/admin/network/network');
  try {
    const page = s.page;
    await openEdit(page, 'lan');
    assert.strictEqual(await page.isVisible('#modal_overlay button:has-text("Switch protocol")'), false);
    await page.selectOption('#modal_overlay [id="cbid.network.lan.proto"] select', 'dhcp');
    await page.waitForSelector('#modal_overlay button:has-text("Switch protocol")', { state: 'visible' });
    assert.match(await page.textContent('#modal_overlay .cbi-modal'), /Really switch protocol\?/);
    await page.click('#modal_overlay button:has-text("Switch protocol")');
    await page.waitForSelector('#modal_overlay [id="cbid.network.lan.hostname"]');
    assert.strictEqual(await page.$('#modal_overlay [id="cbid.network.lan.ipaddr"]'), null);
    const changes = await page.evaluate(() => L.require('rpc').then((rpc) =>
      rpc.declare({ object: 'vek', method: 'get', params: ['config'], expect: { values: {} } })('network')));
    assert.strictEqual(changes.lan.proto, 'dhcp');
    assert.deepStrictEqual(page.errors, []);
  } finally { await s.close(); }
});

test('a configuration the session may not write opens read-only', async (t) => {
  if (process.env.VELMOR_URL) return t.skip('needs the fixture');
  const asked = [];
  const hooks = {
    rpc(object, method, args) {
      if (object === 'session' && method === 'access' && args.scope === 'vek') {
        asked.push([args.object, args.function]);
        return { result: [0, { access: args.object !== 'system' }] };
      }
      return null;
    },
  };
  const s = await session('/cgi-bin/velmor/admin/system/system', {}, { hooks });
  try {
    const page = s.page;
    const host = 'input[id="widget.cbid.system.sys.hostname"]';
    await page.waitForSelector(host);
    assert.ok(asked.some(([o, f]) => o === 'system' && f === 'write'), JSON.stringify(asked));
    assert.strictEqual(await page.$eval(host, (e) => e.disabled || e.readOnly), true);
    assert.strictEqual(await page.$eval('.cbi-page-actions .cbi-button-save', (e) => e.disabled), true);
  } finally { await s.close(); }
});

test('forms: an emptied value is removed unless required; a container value carries its subsection', async () => {
  const s = await session('/cgi-bin/velmor/admin/status/processes');
  try {
    const res = await s.page.evaluate(() => L.require('form').then((form) => {
      const m = new form.JSONMap({ s: { a: 'x', b: 'y' }, s2: { d: 'dd' } });
      const sec = m.section(form.NamedSection, 's', 's');
      sec.option(form.Value, 'a', 'A');
      const b = sec.option(form.Value, 'b', 'Bee <em>title</em>');
      b.rmempty = false;
      b.optional = false;
      const cv = sec.option(form.SectionValue, 'cv', form.NamedSection, 's2', 's2');
      cv.subsection.option(form.Value, 'd', 'D');
      const set = (id, v) => { document.getElementById('widget.cbid.json.' + id).value = v; };
      return m.render().then((node) => {
        document.querySelector('#view').appendChild(node);
        const out = { names: [form.FileUpload.prototype.__name__, form.SectionValue.prototype.__name__],
          sub: document.getElementById('widget.cbid.json.s2.d').value };
        set('s.a', '');
        set('s2.d', 'changed');
        return m.parse().then(() => {
          out.a = m.data.get('json', 's', 'a');
          out.d = m.data.get('json', 's2', 'd');
          set('s.b', '');
          return m.parse().then(() => 'parsed', (e) => e.message);
        }).then((msg) => { out.required = msg; out.b = m.data.get('json', 's', 'b'); return out; });
      });
    }));
    assert.deepStrictEqual(res, { names: ['CBI.FileSelect', 'CBI.ContainerValue'], sub: 'dd', a: null, d: 'changed',
      required: 'Option "Bee title" must not be empty.', b: 'y' });
  } finally { await s.close(); }
});

test('cbi.js: server-rendered rows follow their dependencies; typed inputs validate', async () => {
  const s = await session('/cgi-bin/velmor/admin/status/processes');
  try {
    await s.page.addScriptTag({ url: s.t.url + '/velmor-static/resources/cbi.js' });
    const res = await s.page.evaluate(async () => {
      const v = document.querySelector('#view');
      v.insertAdjacentHTML('beforeend',
        '<div class="cbi-value"><select id="cbid.x.s.proto"><option value="dhcp">d</option><option value="static">s</option></select></div>' +
        '<div class="cbi-value" id="row-ip" data-depends=\'[{"cbid.x.s.proto":"static"}]\'><input id="cbid.x.s.ip" data-type="ip4addr" value="300.1.1.1"></div>' +
        '<div class="cbi-value" id="row-gw" data-depends=\'[{"cbid.x.s.ip":"10.0.0.1"}]\'><input id="cbid.x.s.gw"></div>');
      window.cbi_init();
      await new Promise((r) => setTimeout(r, 100));
      const hidden = (id) => document.getElementById(id).classList.contains('hidden');
      const out = { before: [hidden('row-ip'), hidden('row-gw')] };
      const sel = document.getElementById('cbid.x.s.proto');
      sel.value = 'static'; sel.dispatchEvent(new Event('change'));
      out.afterProto = [hidden('row-ip'), hidden('row-gw')];
      const ip = document.getElementById('cbid.x.s.ip');
      out.invalid = ip.classList.contains('cbi-input-invalid');
      ip.value = '10.0.0.1'; ip.dispatchEvent(new Event('keyup')); ip.dispatchEvent(new Event('change'));
      out.afterIp = [hidden('row-ip'), hidden('row-gw'), ip.classList.contains('cbi-input-invalid')];
      return out;
    });
    assert.deepStrictEqual(res.before, [true, true]);
    assert.deepStrictEqual(res.afterProto, [false, true]);
    assert.strictEqual(res.invalid, true);
    assert.deepStrictEqual(res.afterIp, [false, false, false]);
  } finally { await s.close(); }
});

test('software and routing pages: records parsed, device text as text', async () => {
  const s = await session('/cgi-bin/velmor/admin/system/zaru');
  try {
    await s.page.waitForSelector('#packages-installed td');
    const rows = await s.page.$$eval('#packages-installed tr.tr:not(.table-titles)', (r) => r.map((x) => [...x.children].slice(0, 4).map((c) => c.textContent)));
    assert.deepStrictEqual(rows, [['base-files', '1.0-1', '-', 'The base\nfiles'], ['evil', '2', '-', '<img src=x onerror=alert(1)>']]);
    assert.strictEqual(await s.page.$('#view img'), null);
    assert.match(await s.page.textContent('#packages-available'), /extra.*3.*2\.00 KB/);
    await s.page.goto(s.t.url + '/cgi-bin/velmor/admin/status/routes');
    await lib.waitLoaded(s.page);
    const routes = await s.page.$$eval('#route4 tr.tr:not(.table-titles)', (r) => r.map((x) => [...x.children].map((c) => c.textContent)));
    assert.deepStrictEqual(routes, [['wan', 'default', '10.0.2.2', '10', 'main'], ['lan', '192.168.1.0/24', '-', '0', 'main']]);
    await s.page.goto(s.t.url + '/cgi-bin/velmor/admin/system/startup');
    await lib.waitLoaded(s.page);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('firewall rules: rows described in words, names as text', async () => {
  const s = await session('/cgi-bin/velmor/admin/network/firewall/rules');
  try {
    const rows = await s.page.$$eval('tr.cbi-section-table-row[data-sid]', (r) => r.map((x) => [x.getAttribute('data-title'), x.textContent]));
    if (s.t.fixture) {
      assert.strictEqual(rows.length, 2);
      assert.strictEqual(rows[0][0], 'Allow-DHCP-Renew');
      assert.match(rows[0][1], /protocol UDP, From wan, To this device, port 68/);
      assert.match(rows[0][1], /Accept input/);
      assert.strictEqual(rows[1][0], XSS);
      assert.match(rows[1][1], /From lan, address 192\.168\.1\.5, To any zone/);
      assert.match(rows[1][1], /Refuse input/);
      assert.strictEqual(await s.page.$('#view img'), null);
    }
    await s.page.click('tr.cbi-section-table-row .cbi-button-edit');
    await s.page.waitForSelector('#modal_overlay .cbi-modal', { state: 'visible' });
    await s.page.click('#modal_overlay .cbi-tabmenu li[data-tab="timed"] a');
    const date = '#modal_overlay [id$=".start_date"] input';
    await s.page.fill(date, '2014-12-31');
    await s.page.dispatchEvent(date, 'keyup');
    assert.strictEqual(await s.page.getAttribute(date, 'data-tooltip'), 'Expecting: valid date (YYYY-MM-DD)');
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('broken replies show the error text, never a blank page', async (t) => {
  if (process.env.VELMOR_URL) return t.skip('needs the fixture');
  const fixture = await require('./fixture/server').start({
    hooks: {
      static: (p) => p.endsWith('/view/status/processes.js') ? { status: 200, body: '"use strict"; return ((' } :
        p.endsWith('/view/system/system.js') ? { status: 404, body: '' } : null,
      batch: (msg) => Array.isArray(msg) && msg.some((m) => m.params && m.params[1] === 'network.interface')
        ? { status: 200, body: '{"not": "an array"}', headers: { 'Content-Type': 'application/json' } } : null,
    },
  });
  const tt = { url: fixture.url, password: 'secret' };
  const { context, page } = await lib.newPage(browser);
  try {
    await lib.login(page, tt, '/cgi-bin/velmor/admin/system/system');
    await page.waitForSelector('#view .alert-message');
    assert.match(await page.textContent('#view'), /HTTP error 404 while loading class file ".*\/view\/system\/system\.js\?v=test"/);
    await page.goto(fixture.url + '/cgi-bin/velmor/admin/status/processes');
    await page.waitForSelector('#view .alert-message');
    assert.match(await page.textContent('#view'), /Unexpected token.*\n\s+in http:.*\/view\/status\/processes\.js/);
    // the interface dump arrives in a batch answered with an object
    const res = await page.evaluate(() => L.require('rpc').then((rpc) => {
      const f = rpc.declare({ object: 'network.interface', method: 'dump' });
      return Promise.allSettled([f(), f()]).then((r) => r.map((x) => x.reason && x.reason.message));
    }));
    assert.deepStrictEqual(res, ['No related RPC reply', 'No related RPC reply']);
  } finally { await context.close(); await fixture.close(); }
});

test('dropdown: opened, moved through and chosen from the keyboard; choice text stays text', async () => {
  const s = await session('/cgi-bin/velmor/admin/status/processes');
  try {
    const page = s.page;
    await page.evaluate((xss) => L.require('ui').then((ui) => {
      window.dd = new ui.Dropdown('a', { a: 'Alpha', b: 'Beta', c: xss }, { id: 'kbd' });
      window.ddm = new ui.Dropdown([], { x: 'X', y: 'Y', z: 'Z' }, { id: 'kbdm', multiple: true });
      const box = document.querySelector('#view');
      box.appendChild(window.dd.render());
      box.appendChild(window.ddm.render());
    }), XSS);
    const value = () => page.evaluate(() => window.dd.getValue());
    const open = () => page.evaluate(() => document.querySelector('#kbd').hasAttribute('open'));
    await page.focus('#kbd');
    // Closed: Down opens; Down and Up move; Enter chooses and closes.
    const steps = [
      ['ArrowDown', true, 'a'], ['ArrowDown', true, 'a'], ['ArrowDown', true, 'a'], ['ArrowDown', true, 'a'],
      ['ArrowUp', true, 'a'], ['Enter', false, 'b'],
      ['Enter', true, 'b'], ['ArrowDown', true, 'b'], ['Escape', false, 'b'],
      [' ', true, 'b'], ['ArrowUp', true, 'b'], ['ArrowUp', true, 'b'], [' ', false, 'a'],
    ];
    for (const [key, wantOpen, want] of steps) {
      await page.keyboard.press(key === ' ' ? 'Space' : key);
      assert.strictEqual(await open(), wantOpen, key);
      assert.strictEqual(await value(), want, key);
    }
    // A choice's text is shown as text and runs nothing.
    assert.ok((await page.textContent('#kbd')).length > 0);
    assert.strictEqual(await page.evaluate(() => document.querySelectorAll('#kbd img').length), 0);
    // Several choices: Space toggles the focused one and keeps the list open.
    await page.focus('#kbdm');
    for (const key of ['ArrowDown', 'Space', 'ArrowDown', 'ArrowDown', 'Space', 'ArrowUp', 'Space', 'Space'])
      await page.keyboard.press(key);
    assert.deepStrictEqual(await page.evaluate(() => window.ddm.getValue()), ['x', 'z']);
    assert.strictEqual(await page.evaluate(() => document.querySelector('#kbdm').hasAttribute('open')), true);
    assert.deepStrictEqual(page.errors, []);
  } finally { await s.close(); }
});

test('upload: a file goes to cgi-upload with the session; cancel and refusal reject', async (t) => {
  const s = await session('/cgi-bin/velmor/admin/status/processes');
  try {
    const page = s.page;
    const data = Buffer.from(Array.from({ length: 2560 }, (_, i) => i % 256));
    const start = (target) => page.evaluate((p) => L.require('ui').then((ui) => {
      window.up = ui.uploadFile(p).then((r) => ({ ok: r }), (e) => ({ error: String(e.message || e) }));
    }), target);
    const pick = async () => {
      await page.setInputFiles('.modal input[type="file"]', { name: 'a b;\'.bin', mimeType: 'application/octet-stream', buffer: data });
      await page.click('.modal .cbi-button-action.important');
    };
    // The upload's outcome, or {pending} when it never settles.
    const outcome = () => page.evaluate(() => Promise.race([window.up,
      new Promise((r) => setTimeout(() => r({ pending: true }), 10000))]));
    await start('/etc/velmor-uploads/test.bin');
    await pick();
    const res = await outcome();
    const md5 = require('node:crypto').createHash('md5').update(data).digest('hex');
    assert.deepStrictEqual(res, { ok: { size: 2560, checksum: md5, name: "a b;'.bin" } });
    if (s.t.fixture)
      assert.ok(fs.readFileSync(path.join(s.t.fixture.state.root, 'etc/velmor-uploads/test.bin')).equals(data));
    await start('/etc/velmor-uploads/other.bin');
    await page.click('.modal button:has-text("Cancel")');
    assert.deepStrictEqual(await outcome(), { error: 'Upload has been cancelled' });
    // A refused upload rejects with the status and says so, instead of
    // leaving the caller waiting.
    await start('/etc/shadow');
    await pick();
    const refused = await outcome();
    assert.match(String(refused.error), /^403 /, JSON.stringify(refused));
    assert.match(await page.textContent('.alert-message, #modal_overlay, body'), /Upload request failed: 403/);
  } finally { await s.close(); }
});


test('wireless: radios and networks listed, SSIDs as text; a scanned network is joined replacing the radio\'s networks', async (t) => {
  if (process.env.VELMOR_URL) return t.skip('needs the fixture');
  const s = await session('/cgi-bin/velmor/admin/network/wireless', {}, { wireless: true });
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
    assert.match(await page.textContent('#modal_overlay'), /Replace wireless configuration/);
    await page.check('#modal_overlay input[data-widget-id="widget.cbid.json.join.replace"]');
    await page.fill('#modal_overlay [id="cbid.json.join.key"] input', 'passphrase1');
    await Promise.all([page.waitForNavigation(), page.click('#modal_overlay button:has-text("Submit")')]);
    const w = s.t.fixture.state.staged.wireless;
    assert.strictEqual(w.default_radio0, undefined, 'replaced');
    const sta = Object.values(w).find((x) => x['.type'] === 'wifi-iface');
    assert.deepStrictEqual([sta.device, sta.mode, sta.ssid, sta.encryption, sta.key, sta.network], ['radio0', 'sta', XSS, 'psk2', 'passphrase1', 'wwan']);
    assert.strictEqual(s.t.fixture.state.staged.network.wwan.proto, 'dhcp');
    const wan = Object.values(s.t.fixture.state.staged.firewall).find((x) => x.name === 'wan');
    assert.ok(wan.network.includes('wwan'), JSON.stringify(wan.network));
  } finally { await s.close(); }
});

test('switch: VLAN table from the board topology; an untagged port in two VLANs is refused', async (t) => {
  if (process.env.VELMOR_URL) return t.skip('needs the fixture');
  const s = await session('/cgi-bin/velmor/admin/network/switch', {}, { switch: true });
  try {
    const page = s.page;
    assert.match(await page.textContent('#view'), /Switch "switch0" \(Test <b>switch<\/b>\)/);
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
    await page.click('.cbi-page-actions .cbi-button-save');
    await page.waitForSelector('#indicators [data-indicator="vek-changes"]');
    assert.strictEqual(s.t.fixture.state.staged.network.vl2.ports, '0t 3 6t');
  } finally { await s.close(); }
});

test('traffic and connection graphs: rates from the counters, 5 px per sample, 300 px high', async () => {
  const s = await session('/cgi-bin/velmor/admin/status/realtime/bandwidth');
  try {
    // eth0 is the first device the fixture reports after br-lan
    const tab = await s.page.$$eval('[data-tab]', (p) => p.map((e) => e.getAttribute('data-tab')));
    const n = tab.indexOf('eth0');
    assert.ok(n >= 0, tab.join(' '));
    // 1000 bytes a second in, 2000 out
    await s.page.waitForFunction((n) => /^7\.81 Kbit\/s/.test(document.querySelector(`#lb_bw${n}_00_cur`).textContent), n, { timeout: 15000 });
    assert.strictEqual(await s.page.textContent(`#lb_bw${n}_00_cur`), '7.81 Kbit/s (1000.00 B/s)');
    assert.strictEqual(await s.page.textContent(`#lb_bw${n}_01_cur`), '15.63 Kbit/s (1.95 KB/s)');
    assert.strictEqual(await s.page.textContent(`#lb_bw${n}_01_peak`), '15.63 Kbit/s (1.95 KB/s)');
    const pts = (await s.page.getAttribute(`[data-tab="eth0"] #rx`, 'points')).split(' ').map((p) => p.split(',').map(Number));
    assert.strictEqual(pts[2][0] - pts[1][0], 5);
    await s.page.goto(s.t.url + '/cgi-bin/velmor/admin/status/realtime/connections');
    await lib.waitLoaded(s.page);
    await s.page.waitForFunction(() => document.querySelector('#lb_conn01_cur').textContent === '10', null, { timeout: 15000 });
    assert.strictEqual(await s.page.textContent('#lb_conn00_avg') !== '-', true);
    const h = await s.page.$eval('.connections-graph', (e) => e.getBoundingClientRect().height);
    assert.strictEqual(Math.round(h), 300);
    await s.page.waitForSelector('#connections td');
    assert.match(await s.page.textContent('#connections'), /192\.168\.1\.100:40000.*10\.0\.0\.1:80/s);
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});

test('overview: the wireless box lists the radio and its stations with disconnect', async (t) => {
  if (process.env.VELMOR_URL) return t.skip('needs the fixture');
  const s = await session('/cgi-bin/velmor/admin/status/overview', {}, { wireless: true });
  try {
    const page = s.page;
    await page.waitForSelector('#wifi_assoclist_table td');
    assert.match(await page.textContent('[data-radio="radio0"]'), /SSID: <img src=x onerror=alert\(1\)>/);
    assert.match(await page.textContent('#wifi_assoclist_table'), /52:54:00:AA:BB:CC/);
    assert.strictEqual(await page.$('#view img'), null);
    await page.click('#wifi_assoclist_table button:has-text("Disconnect")');
    await page.waitForFunction((st) => true, null);
    for (let i = 0; i < 50 && !s.t.fixture.state.delClient.length; i++) await page.waitForTimeout(100);
    assert.deepStrictEqual(s.t.fixture.state.delClient, [{ addr: '52:54:00:AA:BB:CC', deauth: true, reason: 5, ban_time: 60000 }]);
    assert.deepStrictEqual(page.errors, []);
  } finally { await s.close(); }
});

test('interfaces: the DHCP tab holds the interface\'s server with general, advanced, IPv6 and RA settings', async () => {
  const s = await session('/cgi-bin/velmor/admin/network/network');
  try {
    await openEdit(s.page, 'lan');
    await s.page.click('#modal_overlay .cbi-tabmenu li[data-tab="dhcp"] a');
    const sub = await s.page.$$eval('#modal_overlay [data-tab="dhcp"] .cbi-tabmenu li', (l) => l.map((e) => e.getAttribute('data-tab')));
    assert.deepStrictEqual(sub, ['general', 'advanced', 'ipv6', 'ipv6-ra']);
    assert.strictEqual(await s.page.inputValue('#modal_overlay [id="cbid.dhcp.lan.start"] input'), '100');
    const limit = '#modal_overlay [id="cbid.dhcp.lan.limit"] input';
    await s.page.fill(limit, '15x');
    await s.page.dispatchEvent(limit, 'keyup');
    assert.match(await s.page.getAttribute(limit, 'data-tooltip'), /^Expecting: /);
    await s.page.fill(limit, '50');
    await s.page.dispatchEvent(limit, 'keyup');
    await s.page.click('#modal_overlay .cbi-modal .cbi-button-positive');
    await s.page.waitForSelector('#modal_overlay .cbi-modal', { state: 'hidden' });
    if (s.t.fixture)
      assert.strictEqual(s.t.fixture.state.staged.dhcp.lan.limit, '50');
    assert.deepStrictEqual(s.page.errors, []);
  } finally { await s.close(); }
});
