'use strict';
// The module loader: leading require strings, aliases, cycles, load and
// compile failures; the class system's names and super calls.
const test = require('node:test');
const assert = require('node:assert');
const { makeContext } = require('./harness');

function withModules(resources) {
  const handler = () => ({ status: 404, body: '' });
  handler.resources = resources;
  return makeContext(handler);
}

test('leading strings: comments, "use strict", aliases; the first other statement ends them', async () => {
  const { L } = withModules({
    'a.js': '/* a comment */\n// another\n\'use strict\';\n"require b";\n\'require tools.c as cee\';\nreturn L.Class.extend({ deps: function() { return [b.name, cee.name]; } });',
    'b.js': 'return L.Class.extend({ name: "B" });',
    'tools/c.js': 'return L.Class.extend({ name: "C" });',
    'd.js': 'var x = 1;\n"require nosuch";\nreturn L.Class.extend({ x: x });',
  });
  const a = await L.require('a');
  assert.deepStrictEqual(Array.from(a.deps()), ['B', 'C']);
  assert.strictEqual(L.tools.c.name, 'C');
  assert.strictEqual(String(a).split('\n')[0], '[AClass]');
  assert.strictEqual((await L.require('d')).x, 1);   // "require nosuch" after code is no require
});

test('a require cycle names the chain', async () => {
  const { L } = withModules({
    'x.js': '"require y";\nreturn L.Class.extend({});',
    'y.js': '"require z";\nreturn L.Class.extend({});',
    'z.js': '"require x";\nreturn L.Class.extend({});',
  });
  await assert.rejects(L.require('x'), {
    name: 'DependencyError',
    message: 'Circular dependency: class "x" depends on "z" which depends on "y" which depends on "x"',
  });
});

test('load and compile failures give their error texts', async () => {
  const { L } = withModules({
    'missing.js': null,
    'broken.js': 'return ((',
    'notaclass.js': 'return 42;',
  });
  await assert.rejects(L.require('missing'), { name: 'NetworkError',
    message: 'HTTP error 404 while loading class file "/velmor-static/resources/missing.js"' });
  await assert.rejects(L.require('broken'), (e) => e.name === 'SyntaxError' &&
    /\n  in http:\/\/127\.0\.0\.1\/velmor-static\/resources\/broken\.js:(\d+|\?)$/.test(e.message));
  await assert.rejects(L.require('notaclass'), { name: 'TypeError', message: '"notaclass" factory yields invalid constructor' });
  // a failed module may be asked for again
  await assert.rejects(L.require('missing'), { name: 'NetworkError' });
});

test('classes: construction without new, names, super chains', () => {
  const { L } = makeContext();
  const C = L.Class;
  const A = C.extend({ __name__: 'tools.widgets', __init__(v) { this.v = v; }, k: 1, f(x) { return 'A' + x; } });
  const B = A.extend({ f(x) { return 'B' + this.super('f', [x]); } });
  const D = B.extend({ f(x) { return 'D' + this.super('f', [x]); } });
  assert.strictEqual(A.displayName, 'ToolsWidgetsClass');
  assert.match(B.displayName, /^Anonymous\d+Class$/);
  assert.strictEqual(new D(3).v, 3);                // the inherited __init__ runs
  assert.strictEqual(new D(0).f('!'), 'DBA!');      // nested super calls walk up
  assert.throws(() => A(1), { name: 'TypeError', message: 'Constructor must not be called without "new"' });
  assert.throws(() => new (C.extend({ __init__: 5 }))(), { message: 'Class __init__ member is not a function' });
  assert.throws(() => A.call(new A(), 'nosuch'), { name: 'ReferenceError', message: 'nosuch is not defined in class' });
  assert.throws(() => new B().super('k', []), { name: 'ReferenceError', message: 'k is not a function in base class' });
  assert.ok(A.isSubclass(D));
  assert.strictEqual(A.isSubclass(A), false);
});

test('helpers: path building, sorting, toArray, format', () => {
  const { L, ctx } = makeContext();
  assert.strictEqual(L.url('admin', 'network', 'a b', 'x/<y>', 'ok;1'), '/cgi-bin/velmor/admin/network/ok;1');
  assert.strictEqual(L.url(), '/cgi-bin/velmor/');
  assert.strictEqual(L.fspath('/velmor-static/resources', '../x/./y//z'), '/www/velmor-static/x/y/z');
  assert.deepStrictEqual(Array.from(L.toArray(' a  b ')), ['a', 'b']);
  assert.deepStrictEqual(Array.from(L.toArray(null)), []);
  assert.deepStrictEqual(Array.from(L.sortedKeys({ a: { ip: '10.0.0.10' }, b: { ip: '10.0.0.9' }, c: { ip: null } }, 'ip', 'addr')), ['b', 'a']);
  assert.deepStrictEqual(Array.from(L.sortedKeys({ x: { n: '10' }, y: { n: '9' } }, 'n', 'num')), ['y', 'x']);
  assert.deepStrictEqual(Array.from(L.sortedKeys({ eth10: 1, eth9: 1, eth1: 1 })), ['eth1', 'eth9', 'eth10']);
  const format = require('node:vm').runInContext('String.prototype.format', ctx);
  const fmt = (f, ...a) => format.apply(f, a);
  assert.strictEqual(fmt('width:100%;height:%dpx', 300), 'width:100%;height:300px');
  assert.strictEqual(fmt('%d%% %s|%5s|%-3d|', 5, 'x', 'ab', 7), '5% x|   ab|7  |');
  assert.strictEqual(fmt('%h', '<a href="x">&'), '&#60;a href=&#34;x&#34;&#62;&#38;');
  assert.strictEqual(fmt('%t', 90061), '1d 1h 1m 1s');
  assert.strictEqual(fmt('%.2mB', 1536), '1.50 KB');
  // the width of "m" is the unit step, never padding
  assert.strictEqual(fmt('[%1024.2mB]', 300), '[300.00 B]');
  assert.strictEqual(fmt('%1024.1mB / %1000.1mB', 1536, 1500), '1.5 KB / 1.5 KB');
  assert.strictEqual(fmt('%q', 'a"b'), '"a\\"b"');
});

test('poller: one step a second from the start, each entry at its interval, none again before it settles', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  const { L } = makeContext(null);
  const Poll = L.Poll;
  const runs = { fast: 0, slow: 0 };
  let settle;
  const fast = () => { runs.fast++; };
  const slow = () => { runs.slow++; return new Promise((r) => { settle = r; }); };
  Poll.add(fast, 1);
  Poll.add(slow, 2);
  assert.strictEqual(Poll.add(fast, 1), false, 'an entry once');
  assert.ok(Poll.start());
  assert.deepStrictEqual(runs, { fast: 1, slow: 1 }, 'the first step at once');
  const settled = () => new Promise((r) => setImmediate(r));
  const tick = async () => { t.mock.timers.tick(1000); await settled(); };
  await settled();
  await tick();
  await tick();
  // the slow one is due again but has not settled
  assert.deepStrictEqual(runs, { fast: 3, slow: 1 });
  settle();
  await settled();
  await tick();
  assert.deepStrictEqual(runs, { fast: 4, slow: 1 }, 'not due on an odd tick');
  await tick();
  assert.deepStrictEqual(runs, { fast: 5, slow: 2 });
  assert.ok(Poll.stop());
  await tick();
  assert.deepStrictEqual(runs, { fast: 5, slow: 2 }, 'stopped');
});
