// The bridge benchmark's web-app server. Its page times round trips of one
// page call: the shell's `qvShell.invoke` when the page is in the
// application, the bare message handler `bare` otherwise. Between rounds the
// page fetches /mark?name=..., and the server writes the arrival time
// (process.hrtime, the monotonic clock) to QV_BENCH_REPORT:
//   mark <ns> <name>
//   report 0 <json>       the page's own figures, at the end
// QV_BENCH_K calls per round, QV_BENCH_ROUNDS rounds, QV_BENCH_WARMUP calls first.
'use strict';
const http = require('http');
const fs = require('fs');
const report = process.env.QV_BENCH_REPORT;
const write = (line) => fs.appendFileSync(report, line + '\n');
const K = Number(process.env.QV_BENCH_K || 2000);
const ROUNDS = Number(process.env.QV_BENCH_ROUNDS || 5);
const WARMUP = Number(process.env.QV_BENCH_WARMUP || 500);

const page = `<!doctype html><meta charset="utf-8"><title>bridge bench</title><body>
<script>
const K = ${K}, ROUNDS = ${ROUNDS}, WARMUP = ${WARMUP};
const call = window.qvShell
  ? () => window.qvShell.invoke('plugin:app|name')
  : () => window.webkit.messageHandlers.bare.postMessage('plugin:app|name');
const mark = (name) => fetch('/mark?name=' + name, { cache: 'no-store' });
async function main() {
  for (let i = 0; i < WARMUP; ++i) await call();
  const value = await call();
  const perf = [];
  for (let r = 0; r < ROUNDS; ++r) {
    await mark('a' + r);
    await mark('b' + r);
    const t0 = performance.now();
    for (let i = 0; i < K; ++i) await call();
    const t1 = performance.now();
    await mark('c' + r);
    perf.push((t1 - t0) / K);
  }
  return { value, perf, k: K, shell: !!window.qvShell };
}
window.addEventListener('load', () => {
  main().then((r) => r, (e) => ({ error: String(e) }))
    .then((r) => fetch('/report', { method: 'POST', body: JSON.stringify(r) }));
});
</script>`;

const server = http.createServer((req, res) => {
  const t = process.hrtime.bigint();
  const u = new URL(req.url, 'http://x');
  if (u.pathname === '/mark') {
    write(`mark ${t} ${u.searchParams.get("name")}`);
    res.writeHead(204, { 'Cache-Control': 'no-store' });
    res.end();
  } else if (u.pathname === '/report') {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      write(`report 0 ${body.replace(/\n/g, " ")}`);
      res.writeHead(204);
      res.end();
    });
  } else if (u.pathname === '/') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(page);
  } else {
    res.writeHead(404);
    res.end();
  }
});
server.listen(Number(process.env.PORT || 0), process.env.HOSTNAME || '127.0.0.1', () => {
  const { port } = server.address();
  console.log(`  - Local:        http://127.0.0.1:${port}`);
  console.log(' \u2713 Ready in 1ms');
});
