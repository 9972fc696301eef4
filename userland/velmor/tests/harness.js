'use strict';
// Runs the client framework under node: the boot file and the modules are
// evaluated in a context of their own with just enough of a browser (a
// document stub, session storage, animation frames) and an XMLHttpRequest
// that serves the resource files from the source tree and hands every
// other request to the test's handler.

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const WWW = path.resolve(__dirname, '..', 'www');
const RESOURCES = '/velmor-static/resources';

class FakeClassList {
  constructor() { this.set = new Set(); }
  add(c) { this.set.add(c); }
  remove(c) { this.set.delete(c); }
  contains(c) { return this.set.has(c); }
}

// A form field as the validator sees it.
class FakeField {
  constructor(value) {
    this.value = value;
    this.attrs = {};
    this.classList = new FakeClassList();
    this.events = [];
    this.ownerDocument = null;
  }
  setAttribute(k, v) { this.attrs[k] = String(v); }
  getAttribute(k) { return k in this.attrs ? this.attrs[k] : null; }
  removeAttribute(k) { delete this.attrs[k]; }
  dispatchEvent(ev) { this.events.push(ev); return true; }
}

function makeContext(handler) {
  const storage = new Map();
  const documentEvents = [];
  const requests = [];

  class CustomEvent {
    constructor(type, init) { this.type = type; this.detail = init ? init.detail : undefined; }
  }

  class XMLHttpRequest {
    constructor() { this.readyState = 0; this.status = 0; this.statusText = ''; this.headers = {}; this.responseText = ''; }
    open(method, url) { this.method = method; this.url = url; this.readyState = 1; }
    overrideMimeType() {}
    setRequestHeader(k, v) { this.headers[k] = v; }
    getAllResponseHeaders() {
      return Object.entries(this.responseHeaders || {}).map(([k, v]) => `${k}: ${v}`).join('\r\n');
    }
    send(body) {
      const u = new URL(this.url);
      const req = { method: this.method, path: u.pathname, url: this.url, body, headers: this.headers };
      requests.push(req);
      setImmediate(() => {
        let res;
        const own = handler && handler.resources && handler.resources[u.pathname.slice(RESOURCES.length + 1)];
        if (own !== undefined) {
          res = own === null ? { status: 404, statusText: 'Not Found', body: '' } : { status: 200, body: own };
        } else if (u.pathname.startsWith(RESOURCES + '/')) {
          const file = path.join(WWW, u.pathname);
          res = fs.existsSync(file)
            ? { status: 200, body: fs.readFileSync(file, 'utf8') }
            : { status: 404, statusText: 'Not Found', body: '' };
        } else {
          res = handler ? handler(req) : { status: 404, body: '' };
        }
        this.status = res.status;
        this.statusText = res.statusText || (res.status === 200 ? 'OK' : 'Error');
        this.responseHeaders = res.headers || {};
        this.responseText = typeof res.body === 'string' ? res.body : JSON.stringify(res.body);
        this.responseURL = this.url;
        this.readyState = 4;
        this.onreadystatechange && this.onreadystatechange();
      });
    }
  }

  const document = {
    readyState: 'complete',
    body: { contains: () => true },
    addEventListener() {},
    dispatchEvent(ev) { documentEvents.push(ev); return true; },
    querySelectorAll: () => [],
    querySelector: () => null,
    getElementById: () => null,
  };

  const ctx = {
    console: Object.assign(Object.create(console), { debug() {} }), setTimeout, clearTimeout, setInterval, clearInterval, setImmediate,
    Promise, TextEncoder, Blob, Intl, BigInt, URL,
    CustomEvent, XMLHttpRequest, document,
    location: { protocol: 'http:', host: '127.0.0.1' },
    sessionStorage: {
      getItem: (k) => (storage.has(k) ? storage.get(k) : null),
      setItem: (k, v) => storage.set(k, String(v)),
      removeItem: (k) => storage.delete(k),
    },
    requestAnimationFrame: (fn) => setTimeout(fn, 0),
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  const boot = path.join(WWW, RESOURCES, 'velmor.js');
  vm.runInContext(fs.readFileSync(boot, 'utf8'), ctx, { filename: boot });

  // The instance without its start-up: only the environment, as the page
  // template would set it.
  const L = Object.create(ctx.Velmor.prototype);
  Object.assign(L.env, {
    base_url: RESOURCES,
    resource: RESOURCES,
    scriptname: '/cgi-bin/velmor',
    cgi_base: '/cgi-bin',
    documentroot: '/www',
    sessionid: 'c0ffee00c0ffee00c0ffee00c0ffee00',
    token: 'f00df00df00df00df00df00df00df00d',
    pollinterval: 5,
  });
  ctx.L = L;
  return { ctx, L, requests, documentEvents, FakeField };
}

module.exports = { makeContext, FakeField, WWW, RESOURCES };
