'use strict';
// The configuration client's staging copy against a recording bus.
const test = require('node:test');
const assert = require('node:assert');
const { makeContext } = require('./harness');
const { makeBus } = require('./mockbus');

// values from the framework's own realm, compared as plain data
const plain = (x) => JSON.parse(JSON.stringify(x));

const NETWORK = {
  loopback: { '.type': 'interface', '.name': 'loopback', '.anonymous': false, '.index': 0, proto: 'static', ipaddr: '127.0.0.1' },
  lan: { '.type': 'interface', '.name': 'lan', '.anonymous': false, '.index': 1, proto: 'static', ipaddr: '192.168.1.1', ip6assign: '60' },
  old: { '.type': 'route', '.name': 'old', '.anonymous': false, '.index': 2, target: '10.0.0.0' },
  wan: { '.type': 'interface', '.name': 'wan', '.anonymous': false, '.index': 3, proto: 'dhcp' },
};

async function setup() {
  const bus = makeBus({ network: NETWORK });
  const env = makeContext(bus.handler);
  const vek = await env.L.require('vek');
  return { bus, vek, ...env };
}

test('save order: delete, add, set, then order and reload; new sections get their own names', async () => {
  const { bus, vek } = await setup();
  await vek.load('network');
  bus.calls.length = 0;

  vek.remove('network', 'old');
  const a = vek.add('network', 'route');
  const b = vek.add('network', 'route');
  assert.match(a, /^new[0-9a-f]{6}$/);
  assert.notStrictEqual(a, b);
  vek.set('network', a, 'target', '10.1.0.0');
  vek.set('network', b, 'target', '10.2.0.0');
  vek.set('network', 'lan', 'ipaddr', '192.168.2.1');
  vek.set('network', 'lan', 'ip6assign', '');
  assert.ok(vek.move('network', 'wan', 'loopback'));

  await vek.save();

  const seq = bus.calls.map((c) => `${c.object}.${c.method}`);
  assert.deepStrictEqual(seq, ['vek.delete', 'vek.delete', 'vek.add', 'vek.add', 'vek.set', 'vek.order', 'vek.get']);
  assert.deepStrictEqual(bus.calls[0].args, { config: 'network', section: 'old', options: null });
  assert.deepStrictEqual(bus.calls[1].args, { config: 'network', section: 'lan', options: ['ip6assign'] });
  // the two adds are answered with different server names, in order
  const routes = vek.sections('network', 'route');
  assert.deepStrictEqual(plain(routes.map((s) => s.target)), ['10.1.0.0', '10.2.0.0']);
  assert.deepStrictEqual(plain(routes.map((s) => s['.name'])), ['cfg000001', 'cfg000002']);
  assert.strictEqual(vek.get('network', 'lan', 'ipaddr'), '192.168.2.1');
  assert.strictEqual(vek.get('network', 'lan', 'ip6assign'), undefined);
  assert.strictEqual(bus.store.network.old, undefined);
  // order call: wan moved in front of loopback, the new routes at the end
  const order = bus.calls.find((c) => c.method === 'order').args.sections;
  assert.deepStrictEqual(order.slice(0, 3), ['wan', 'loopback', 'lan']);
});

test('the calls of one frame travel as one batch', async () => {
  const { bus, vek } = await setup();
  await vek.load('network');
  bus.posts.length = 0;
  vek.set('network', 'lan', 'a', '1');
  vek.set('network', 'wan', 'b', '2');
  vek.remove('network', 'old');
  await vek.save();
  assert.ok(Array.isArray(bus.posts[0]));
  assert.strictEqual(bus.posts[0].length, 3);
});

test('reads merge the staged state; @type[n] resolves', async () => {
  const { vek } = await setup();
  await vek.load('network');
  assert.strictEqual(vek.resolveSID('network', '@interface[-1]'), 'wan');
  assert.strictEqual(vek.get('network', '@interface[0]', 'proto'), 'static');
  assert.strictEqual(vek.resolveSID('network', '@interface[7]'), null);
  vek.set('network', 'lan', '.name', 'x');         // ignored
  vek.set('network', 'lan', 'proto', 'dhcp');
  assert.strictEqual(vek.get('network', 'lan').proto, 'dhcp');
  assert.strictEqual(vek.get('network', 'lan')['.name'], 'lan');
  vek.remove('network', 'lan');
  assert.strictEqual(vek.get('network', 'lan', 'proto'), null);
  assert.deepStrictEqual(plain(vek.sections('network', 'interface').map((s) => s['.name'])), ['loopback', 'wan']);
  const n = vek.add('network', 'interface', 'guest');
  vek.set('network', n, 'proto', 'none');
  assert.deepStrictEqual(plain(vek.sections('network', 'interface').map((s) => [s['.name'], s['.index']])),
    [['loopback', 0], ['wan', 1], ['guest', 2]]);
  vek.remove('network', n);
  assert.strictEqual(vek.get('network', 'guest'), null);
});

test('device text survives staging and save unchanged', async () => {
  const { bus, vek } = await setup();
  await vek.load('network');
  const text = '<img src=x onerror=alert(1)> "q" \'s\'\nline2 ünïcødé';
  vek.set('network', 'lan', 'description', text);
  await vek.save();
  assert.strictEqual(bus.store.network.lan.description, text);
  assert.strictEqual(vek.get('network', 'lan', 'description'), text);
});

test('bus errors: status texts, reject, invalid frames', async () => {
  const bus = makeBus({ network: NETWORK }, {
    t: {
      fail() { return [6]; },
      ok() { return [0, { v: 1 }]; },
    },
  });
  const { L, requests } = makeContext((req) => {
    if (req.path.endsWith('/t.frame')) return { status: 200, body: { nope: 1 } };
    if (req.path.endsWith('/t.http')) return { status: 500, statusText: 'Internal Server Error', body: 'x' };
    return bus.handler(req);
  });
  const rpc = await L.require('rpc');
  assert.strictEqual(rpc.getStatusText(4), 'Resource not found');
  assert.strictEqual(rpc.getStatusText(0), 'Command OK');
  assert.strictEqual(rpc.getStatusText(99), 'Unknown error code');
  const fail = rpc.declare({ object: 't', method: 'fail', reject: true, nobatch: true });
  await assert.rejects(fail(), { message: 'RPC call to t/fail failed with qobi code 6: Permission denied' });
  // The first call of the page: id 1, the session first in the parameters.
  assert.deepStrictEqual(JSON.parse(requests.at(-1).body), { jsonrpc: '2.0', id: 1, method: 'call',
    params: ['c0ffee00c0ffee00c0ffee00c0ffee00', 't', 'fail', {}] });
  assert.match(requests.at(-1).path, /\/admin\/qobi\/t\.fail$/);
  assert.strictEqual(await rpc.declare({ object: 't', method: 'fail', nobatch: true })(), 6);
  const ok = rpc.declare({ object: 't', method: 'ok', params: ['a'], expect: { v: 0 }, nobatch: true });
  assert.strictEqual(await ok('x'), 1);
  assert.match(requests.at(-1).path, /\/admin\/qobi\/t\.ok$/);
  assert.deepStrictEqual(JSON.parse(requests.at(-1).body).params.slice(1), ['t', 'ok', { a: 'x' }]);
  const wrongKind = rpc.declare({ object: 't', method: 'ok', expect: { v: '' }, nobatch: true });
  assert.strictEqual(await wrongKind(), '');
  await assert.rejects(rpc.declare({ object: 't', method: 'frame', nobatch: true })(),
    { message: 'RPC call to t/frame returned invalid message frame' });
  await assert.rejects(rpc.declare({ object: 't', method: 'http', nobatch: true })(),
    { message: 'RPC call to t/http failed with HTTP error 500: Internal Server Error' });
  await assert.rejects(rpc.declare({ object: 'none', method: 'x', nobatch: true })(),
    { message: 'RPC call to none/x failed with error -32002: Access denied' });
});

test('a short or broken batch reply rejects the rest with "No related RPC reply"', async () => {
  const { L } = makeContext((req) => {
    const body = JSON.parse(req.body);
    return { status: 200, body: [{ jsonrpc: '2.0', id: body[0].id, result: [0, { n: 1 }] }] };
  });
  const rpc = await L.require('rpc');
  const f = rpc.declare({ object: 'x', method: 'y' });
  const results = await Promise.allSettled([f(), f(), f()]);
  assert.deepStrictEqual(results.map((r) => r.status), ['fulfilled', 'rejected', 'rejected']);
  assert.strictEqual(results[1].reason.message, 'No related RPC reply');

  const { L: L2 } = makeContext(() => ({ status: 200, body: 'not json at all' }));
  const rpc2 = await L2.require('rpc');
  const g = rpc2.declare({ object: 'x', method: 'y' });
  const r2 = await Promise.allSettled([g(), g()]);
  assert.deepStrictEqual(r2.map((r) => r.reason && r.reason.message), ['No related RPC reply', 'No related RPC reply']);
});

test('apply: timeout below 1 becomes 10, confirm repeats until it answers 0', async () => {
  let confirms = 0;
  const bus = makeBus({ network: NETWORK });
  bus.store; // unused
  const seen = [];
  const { L } = makeContext((req) => {
    const body = JSON.parse(req.body);
    const msgs = Array.isArray(body) ? body : [body];
    const out = msgs.map((m) => {
      seen.push([m.params[2], m.params[3]]);
      if (m.params[2] === 'confirm') return { jsonrpc: '2.0', id: m.id, result: [++confirms < 3 ? 5 : 0] };
      return { jsonrpc: '2.0', id: m.id, result: [0] };
    });
    return { status: 200, body: Array.isArray(body) ? out : out[0] };
  });
  const vek = await L.require('vek');
  const t0 = Date.now();
  await vek.apply(0);
  const elapsed = Date.now() - t0;
  assert.deepStrictEqual(seen[0], ['apply', { timeout: 10, rollback: true }]);
  assert.strictEqual(confirms, 3);
  assert.ok(elapsed >= 1400, `confirmed after ${elapsed} ms`);
});
