'use strict';
// The web interface in the browser against the host run of the real
// server: navigation to the rendered view ("velmor-loaded") for login,
// overview and interfaces, median of 5, with requests and bytes, as a ratio
// to the same browser fetching the same files as plain static requests in
// the same run; and the RPC POSTs per page with the calls they carried.
// Uses the optimised build (build/bench) when its programs are there,
// otherwise the host build.
//   node bench/velmor/run.js

const fs = require('node:fs');
const path = require('node:path');
const lib = require('../../tests/browser/lib');
const { run } = require('../../tests/browser/measure');

(async () => {
  const bench = path.resolve(__dirname, '../../build/bench');
  if (!process.env.QUENDAY_BUILD && fs.existsSync(path.join(bench, 'userland/hastrel/hastrel')))
    process.env.QUENDAY_BUILD = bench;
  const t = await lib.hostRun();
  if (!t) throw new Error('no host run: ' + lib.hostRun.reason);
  console.log('build: ' + (process.env.QUENDAY_BUILD || 'build/host'));
  try { await run(t); } finally { await t.close(); }
})().catch((e) => { console.error(e); process.exit(1); });
