'use strict';
// Measures (does not assert) the client in the browser, against the
// fixture: time from navigation to the rendered view ("velmor-loaded" and
// the view's content), median of 5 cold loads, with the requests and bytes
// it took, as a ratio to the same browser fetching the same files as plain
// static requests in the same run; and the RPC POSTs per page, batched, with
// the number of calls they carried (what they would have been unbatched).
//   node tests/browser/measure.js          (the fixture)
//   node tests/browser/measure.js --host   (the host run of the real server)
// bench/velmor/run.js runs it against the host run.

const lib = require('./lib');

const PAGES = [
  ['login', '/cgi-bin/velmor/', false],
  ['overview', '/cgi-bin/velmor/admin/status/overview', true],
  ['interfaces', '/cgi-bin/velmor/admin/network/network', true],
];

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

async function once(browser, t, where, loggedIn) {
  const { context, page } = await lib.newPage(browser);
  if (loggedIn) await lib.login(page, t, '/cgi-bin/velmor/admin/system/system');
  const reqs = [];
  page.on('requestfinished', async (r) => {
    const sizes = await r.sizes().catch(() => ({ responseBodySize: 0 }));
    reqs.push({ url: r.url(), method: r.method(), body: r.postData(), bytes: sizes.responseBodySize + sizes.responseHeadersSize });
  });
  await page.addInitScript(() => {
    document.addEventListener('velmor-loaded', () => { window.__velmorLoaded = performance.now(); });
  });
  const t0 = Date.now();
  await page.goto(t.url + where);
  if (loggedIn) {
    await lib.waitLoaded(page);
    await page.waitForFunction(() => window.__velmorLoaded != null);
  }
  const ms = Date.now() - t0;
  await page.waitForTimeout(200);
  await context.close();
  return { ms, reqs };
}

async function staticBaseline(browser, t, urls) {
  const { context, page } = await lib.newPage(browser);
  await page.goto(t.url + '/velmor-static/bootstrap/cascade.css');
  const ms = await page.evaluate(async (list) => {
    const t0 = performance.now();
    await Promise.all(list.map((u) => fetch(u, { cache: 'no-store' }).then((r) => r.arrayBuffer())));
    return performance.now() - t0;
  }, urls);
  await context.close();
  return ms;
}

async function run(t) {
  const browser = await lib.launch();
  try {
    console.log('page        median ms  requests  bytes    static ms  ratio  rpc posts  calls carried');
    for (const [name, where, loggedIn] of PAGES) {
      const runs = [];
      for (let i = 0; i < 5; i++) runs.push(await once(browser, t, where, loggedIn));
      const last = runs[runs.length - 1];
      const statics = last.reqs.filter((r) => r.method === 'GET' && /\/velmor-static\//.test(r.url)).map((r) => r.url);
      const base = [];
      for (let i = 0; i < 5; i++) base.push(await staticBaseline(browser, t, statics));
      const posts = last.reqs.filter((r) => r.method === 'POST' && /\/qobi/.test(r.url));
      const calls = posts.reduce((n, p) => { try { const b = JSON.parse(p.body); return n + (Array.isArray(b) ? b.length : 1); } catch (e) { return n; } }, 0);
      const bytes = last.reqs.reduce((n, r) => n + (r.bytes || 0), 0);
      const m = median(runs.map((r) => r.ms)), b = median(base);
      console.log(`${name.padEnd(11)} ${String(m).padStart(9)}  ${String(last.reqs.length).padStart(8)}  ${String(bytes).padStart(7)}  ${b.toFixed(1).padStart(9)}  ${(m / Math.max(b, 0.1)).toFixed(2).padStart(5)}  ${String(posts.length).padStart(9)}  ${String(calls).padStart(13)}`);
    }
  } finally {
    await browser.close();
  }
}

module.exports = { run };

if (require.main === module) {
  (async () => {
    const t = process.argv.includes('--host') ? await lib.hostRun() : await lib.target();
    if (!t) throw new Error('no host run: ' + lib.hostRun.reason);
    try { await run(t); } finally { await t.close(); }
  })().catch((e) => { console.error(e); process.exit(1); });
}
