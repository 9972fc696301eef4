'use strict';
// A recording stand-in for the bus endpoint: the configuration object's
// get/add/set/delete/order/apply/confirm over an in-memory store, plus any
// extra objects a test adds. Every call is recorded in arrival order, and
// every POST body (one request or a batch) separately.

function makeBus(configs, extra = {}) {
  const store = JSON.parse(JSON.stringify(configs));
  const calls = [];
  const posts = [];
  let nameCounter = 0;

  function reindex(pkg) {
    Object.values(store[pkg]).forEach((s, i) => { s['.index'] = i; });
  }

  const objects = {
    vek: {
      get({ config }) {
        if (!store[config]) return [4];
        return [0, { values: JSON.parse(JSON.stringify(store[config])) }];
      },
      add({ config, type, name, values }) {
        const sid = name || `cfg${(++nameCounter).toString(16).padStart(6, '0')}`;
        store[config][sid] = Object.assign({ '.type': type, '.name': sid, '.anonymous': !name }, values);
        reindex(config);
        return [0, { section: sid }];
      },
      set({ config, section, values }) {
        if (!store[config] || !store[config][section]) return [4];
        Object.assign(store[config][section], values);
        return [0];
      },
      delete({ config, section, options }) {
        if (!store[config] || !store[config][section]) return [4];
        if (options) for (const o of options) delete store[config][section][o];
        else delete store[config][section];
        reindex(config);
        return [0];
      },
      order({ config, sections }) {
        const old = store[config];
        store[config] = {};
        for (const s of sections) store[config][s] = old[s];
        reindex(config);
        return [0];
      },
      apply() { return [0]; },
      confirm() { return [0]; },
      changes() { return [0, { changes: {} }]; },
    },
    ...extra,
  };

  function answer(msg) {
    if (!msg || msg.jsonrpc !== '2.0') return { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'Invalid request' } };
    const [sid, object, method, args] = msg.params;
    calls.push({ object, method, args });
    const fn = objects[object] && objects[object][method];
    if (!fn) return { jsonrpc: '2.0', id: msg.id, error: { code: -32002, message: 'Access denied' } };
    return { jsonrpc: '2.0', id: msg.id, result: fn(args || {}, sid) };
  }

  function handler(req) {
    if (!/\/admin\/qobi/.test(req.path)) return { status: 404, body: '' };
    const body = JSON.parse(req.body);
    posts.push(body);
    return { status: 200, body: Array.isArray(body) ? body.map(answer) : answer(body) };
  }

  return { store, calls, posts, handler };
}

module.exports = { makeBus };
