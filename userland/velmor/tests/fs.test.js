'use strict';
// The bus endpoint probe at start-up, and the file client: its error
// classes (bus status codes and the CGI helpers' HTTP statuses) and the
// command lines it sends to the command helper.
const test = require('node:test');
const assert = require('node:assert');
const { makeContext } = require('./harness');
const { makeBus } = require('./mockbus');

const SID = 'c0ffee00c0ffee00c0ffee00c0ffee00';
const PROBE = { jsonrpc: '2.0', id: 'init', method: 'list' };

test('endpoint probe: the bus path when it answers, else admin/qobi; kept in the session store', async () => {
  for (const [status, want] of [[200, '/qobi'], [404, '/cgi-bin/velmor/admin/qobi'], [500, '/cgi-bin/velmor/admin/qobi']]) {
    const env = makeContext((req) => (req.path === '/qobi' ? { status, body: {} } : { status: 404, body: '' }));
    env.L.env.qobipath = '/qobi';
    assert.strictEqual(await env.L.probeRPCBaseURL(), want, String(status));
    const probes = env.requests.filter((r) => r.path === '/qobi');
    assert.strictEqual(probes.length, 1);
    assert.deepStrictEqual(JSON.parse(probes[0].body), PROBE);
    const stored = JSON.parse(env.ctx.sessionStorage.getItem('velmor-session-store'));
    assert.deepStrictEqual(stored[SID].rpcBaseURL, want);
    // asked once
    assert.strictEqual(await env.L.probeRPCBaseURL(), want);
    assert.strictEqual(env.requests.filter((r) => r.path === '/qobi').length, 1);
  }
  // A stored answer of the same session is used without asking.
  const env = makeContext(() => ({ status: 200, body: {} }));
  env.L.env.qobipath = '/qobi';
  env.ctx.sessionStorage.setItem('velmor-session-store', JSON.stringify({ [SID]: { rpcBaseURL: '/stored' } }));
  assert.strictEqual(await env.L.probeRPCBaseURL(), '/stored');
  assert.strictEqual(env.requests.length, 0);
});

test('file calls: bus status codes become named errors with the status text', async () => {
  const codes = {};
  const bus = makeBus({}, { file: { read: ({ path }) => [codes[path]], stat: () => [0, { type: 'file' }] } });
  const env = makeContext(bus.handler);
  const fs = await env.L.require('fs');
  const cases = [
    [4, 'NotFoundError', 'Resource not found'],
    [6, 'PermissionError', 'Permission denied'],
    [2, 'InvalidArgumentError', 'Invalid argument'],
    [7, 'TimeoutError', 'Request timeout'],
    [42, 'Error', null],
  ];
  for (const [code, name, text] of cases) {
    codes['/f' + code] = code;
    const e = await fs.read('/f' + code).then(() => null, (err) => err);
    assert.ok(e, String(code));
    assert.strictEqual(e.name, name, String(code));
    if (text) assert.strictEqual(e.message, text);
  }
  // A reply of the wrong shape is a TypeError.
  codes['/odd'] = 0;
  const odd = await fs.read('/odd').then(() => null, (err) => err);
  assert.strictEqual(odd && odd.name, 'TypeError');
});

test('download and command helpers: HTTP statuses become error classes; words escaped in the command line', async () => {
  let status = 200;
  const seen = [];
  const env = makeContext((req) => {
    seen.push(req);
    return { status, statusText: 'Status ' + status, body: status === 200 ? '{"ok":1}' : '' };
  });
  const fs = await env.L.require('fs');
  for (const [code, name] of [[400, 'InvalidArgumentError'], [403, 'PermissionError'], [404, 'NotFoundError'],
    [500, 'Error']]) {
    status = code;
    for (const call of [() => fs.read_direct('/etc/x'), () => fs.exec_direct('/bin/true')]) {
      const e = await call().then(() => null, (err) => err);
      assert.ok(e, String(code));
      assert.strictEqual(e.name, name, String(code));
      assert.strictEqual(e.message, 'Status ' + code);
    }
  }
  status = 200;
  seen.length = 0;
  assert.deepStrictEqual(JSON.parse(JSON.stringify(await fs.exec_direct('/bin/echo', ['a b', 'c\\d', 'e\tf', 'ü+'], 'json'))),
    { ok: 1 });
  assert.strictEqual(seen[0].path, '/cgi-bin/cgi-exec');
  const form = new URLSearchParams(seen[0].body);
  assert.strictEqual(form.get('sessionid'), SID);
  // Blanks and backslashes escaped, one word per parameter.
  assert.strictEqual(form.get('command'), '/bin/echo a\\ b c\\\\d e\\\tf ü+');
  assert.strictEqual(fs.commandLine('/bin/x', ['', ' ']), '/bin/x  \\ ');
  // The Latin-1 form: escape()'s encoding, "+" kept as "%2b".
  seen.length = 0;
  await fs.exec_direct('/bin/echo', ['ü+'], 'text', true);
  assert.ok(seen[0].body.endsWith('&command=/bin/echo%20%FC%2b'), seen[0].body);
  seen.length = 0;
  await fs.read_direct('/tmp/a b&c', 'text');
  assert.strictEqual(seen[0].path, '/cgi-bin/cgi-download');
  assert.strictEqual(new URLSearchParams(seen[0].body).get('path'), '/tmp/a b&c');
});
