'use strict';
// Zone colours, the generator behind them, translation keys, and the
// firewall model's cascades.
const test = require('node:test');
const assert = require('node:assert');
const { makeContext } = require('./harness');
const { makeBus } = require('./mockbus');

const plain = (x) => JSON.parse(JSON.stringify(x));

// Reference values computed outside the framework (an independent
// implementation of the same hash and generator).
const HASHES = [
  ['a', '115ea782'],
  ['ab', '516b8b44'],
  ['abc', 'd2be198a'],
  ['Save', '219966c7'],
  ['Save & Apply', '610beed4'],
  ['Loading view…', '68c0397b'],
  ['ä', 'aaed0581'],          // two bytes, the second with its top bit set
  ['Überß', 'b7e3d32f'],      // a three-byte tail
  ['Interfaces\u0001Network', '6c557885'],
  ['%d second\u00021', '733778de'],
];

test('translation keys: SuperFastHash of the UTF-8 bytes, seeded with the length', () => {
  const { ctx } = makeContext();
  for (const [text, key] of HASHES)
    assert.strictEqual(ctx.Velmor.hash(text), key, text);
});

test('translation keys equal the server hash', (t) => {
  const tool = process.env.VELMOR_HASH_TOOL;
  if (!tool) return t.skip('the server side is not in this tree');
  const { ctx } = makeContext();
  // the table above, and texts of every tail length with bytes above 0x7f
  const texts = HASHES.map(([text]) => text);
  const alphabet = 'aZ9 .%\u0001\u0002äßÜ€\u{1F600}';
  for (let n = 1; n <= 40; n++) {
    let s = '';
    for (let i = 0; i < n; i++) s += [...alphabet][(n * 7 + i * 13) % [...alphabet].length];
    texts.push(s);
  }
  const out = require('node:child_process').execFileSync(tool, { input: texts.join('\n') + '\n', encoding: 'utf8' });
  assert.deepStrictEqual(texts.map((x) => ctx.Velmor.hash(x)), out.trim().split('\n'));
});

test('translations are looked up by key, with context and plural forms', () => {
  const { ctx } = makeContext();
  ctx.TR = { '219966c7': 'Speichern', '6c557885': 'Schnittstellen', '733778de': '%d Sekunden' };
  assert.strictEqual(ctx._('Save'), 'Speichern');
  assert.strictEqual(ctx._('  Save '), 'Speichern');
  assert.strictEqual(ctx._('Interfaces', 'Network'), 'Schnittstellen');
  assert.strictEqual(ctx._('Untranslated'), 'Untranslated');
  assert.strictEqual(ctx.N_(2, '%d second', '%d seconds'), '%d Sekunden');
  assert.strictEqual(ctx.N_(1, '%d second', '%d seconds'), '%d second');
});

test('prng: LCG outputs and colour goldens', async () => {
  const { L } = makeContext();
  const prng = await L.require('tools.prng');
  prng.seed(1);
  assert.deepStrictEqual([prng.int(), prng.int(), prng.int(), prng.int()], [0, 740882966, 1616430695, 1708849955]);
  prng.seed(12345);
  assert.deepStrictEqual([prng.int(), prng.int(), prng.int()], [1473967138, 216849396, 2125952541]);
  prng.seed(0);
  assert.deepStrictEqual([prng.int(), prng.int()], [1406600681, 2012818885]);
  prng.seed(7);
  for (let i = 0; i < 100; i++) {
    const v = prng.get(128);
    assert.ok(v >= 1 && v <= 128);
    const f = prng.get();
    assert.ok(f >= 0 && f < 1);
  }
  assert.strictEqual(prng.derive_color('guest'), '#a2e6eb');
  assert.strictEqual(prng.derive_color('dmz'), '#e392ab');
  assert.strictEqual(prng.derive_color('vpn'), '#d7c0a0');
});

const FIREWALL = {
  d: { '.type': 'defaults', '.name': 'd', '.index': 0, input: 'REJECT', output: 'ACCEPT' },
  z1: { '.type': 'zone', '.name': 'z1', '.index': 1, name: 'lan', network: ['lan'] },
  z2: { '.type': 'zone', '.name': 'z2', '.index': 2, name: 'wan', network: ['wan', 'wan6'] },
  z3: { '.type': 'zone', '.name': 'z3', '.index': 3, name: 'guest', network: ['guest'] },
  f1: { '.type': 'forwarding', '.name': 'f1', '.index': 4, src: 'lan', dest: 'wan' },
  f2: { '.type': 'forwarding', '.name': 'f2', '.index': 5, src: 'guest', dest: 'wan' },
  r1: { '.type': 'rule', '.name': 'r1', '.index': 6, src: 'guest', target: 'ACCEPT' },
  r2: { '.type': 'redirect', '.name': 'r2', '.index': 7, src: 'wan', dest: 'guest' },
  r3: { '.type': 'rule', '.name': 'r3', '.index': 8, src: 'wan', target: 'DROP' },
};

async function firewallSetup() {
  const bus = makeBus({ firewall: FIREWALL, network: {} });
  const { L } = makeContext(bus.handler);
  const fw = await L.require('firewall');
  const vek = await L.require('vek');
  return { bus, fw, vek, L };
}

test('zone colours and style', async () => {
  const { fw } = await firewallSetup();
  assert.strictEqual(fw.getColorForName(null), '#eeeeee');
  assert.strictEqual(fw.getColorForName('*'), '#eeeeee');
  assert.strictEqual(fw.getColorForName('lan'), '#90f090');
  assert.strictEqual(fw.getColorForName('wan'), '#f09090');
  assert.strictEqual(fw.getColorForName('guest'), '#a2e6eb');
  assert.strictEqual(fw.getZoneColorStyle('lan'), '--zone-color-rgb:144, 240, 144; background-color:rgb(var(--zone-color-rgb))');
});

test('deleting a zone removes its rules, redirects and forwardings', async () => {
  const { fw, vek } = await firewallSetup();
  assert.strictEqual(await fw.deleteZone('guest'), true);
  const left = plain(vek.sections('firewall').map((s) => s['.name']));
  assert.deepStrictEqual(left, ['d', 'z1', 'z2', 'f1', 'r3']);
  assert.strictEqual(await fw.deleteZone('nosuch'), false);
});

test('renaming a zone rewrites src and dest; names are checked', async () => {
  const { fw, vek } = await firewallSetup();
  assert.strictEqual(await fw.renameZone('guest', 'wan'), false);
  assert.strictEqual(await fw.renameZone('guest', 'bad-name'), false);
  assert.strictEqual(await fw.renameZone('guest', 'visitors'), true);
  assert.strictEqual(vek.get('firewall', 'z3', 'name'), 'visitors');
  assert.strictEqual(vek.get('firewall', 'f2', 'src'), 'visitors');
  assert.strictEqual(vek.get('firewall', 'r1', 'src'), 'visitors');
  assert.strictEqual(vek.get('firewall', 'r2', 'dest'), 'visitors');
  assert.strictEqual(vek.get('firewall', 'r2', 'src'), 'wan');
});

test('new zones: first free name, policies from the defaults', async () => {
  const { fw, vek } = await firewallSetup();
  const a = await fw.newZone();
  const b = await fw.newZone();
  assert.strictEqual(a.getName(), 'newzone');
  assert.strictEqual(b.getName(), 'newzone2');
  assert.strictEqual(vek.get('firewall', a.sid, 'input'), 'REJECT');
  assert.strictEqual(vek.get('firewall', a.sid, 'output'), 'ACCEPT');
  assert.strictEqual(await fw.addZone('lan'), null);
  assert.strictEqual(await fw.addZone('a b'), null);
});

test('network cascade: removed from every zone, the option dropped when empty', async () => {
  const { fw, vek } = await firewallSetup();
  assert.strictEqual((await fw.getZoneByNetwork('wan6')).getName(), 'wan');
  assert.strictEqual(await fw.deleteNetwork('wan6'), true);
  assert.deepStrictEqual(plain(vek.get('firewall', 'z2', 'network')), ['wan']);
  await fw.deleteNetwork('guest');
  assert.strictEqual(vek.get('firewall', 'z3', 'network'), null);
});
