// The main-thread benchmark's web-app server. Its page, by its query:
//   ?mode=big&cmd=NAME  calls NAME with a 16,000,000-character "path", one
//                       call after another, QV_BENCH_CALLS times (default 10)
//   ?mode=idle          calls nothing (a stand-in extension may flood)
// and fetches /mark?name=started-RUN before its first call and
// /mark?name=done-RUN after its last (RUN from its query); the server writes
// "mark <ns> <name>" (process.hrtime, the monotonic clock) to QV_BENCH_REPORT.
'use strict';
const http = require('http');
const fs = require('fs');
const report = process.env.QV_BENCH_REPORT;
const write = (line) => fs.appendFileSync(report, line + '\n');
const CALLS = Number(process.env.QV_BENCH_CALLS || 10);

const page = `<!doctype html><meta charset="utf-8"><title>bridge flood bench</title><body>
<script>
const q = new URLSearchParams(location.search);
const mark = (name) => fetch('/mark?name=' + name, { cache: 'no-store' });
async function main() {
  if (q.get('mode') !== 'big') return;
  const path = '/' + 'x'.repeat(16000000 - 1);
  const cmd = q.get('cmd');
  await new Promise((r) => setTimeout(r, 500));  // the probe is running by then
  await mark('started-' + q.get('run'));
  let last = null;
  for (let i = 0; i < ${CALLS}; ++i) {
    last = await window.qvShell.invoke(cmd, { path }).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
  }
  await mark('done-' + q.get('run'));
  await fetch('/report', { method: 'POST', body: JSON.stringify({ run: q.get('run'), last }) });
}
window.addEventListener('load', () => { main(); });
</script>`;

const server = http.createServer((req, res) => {
  const t = process.hrtime.bigint();
  const u = new URL(req.url, 'http://x');
  if (u.pathname === '/mark') {
    write(`mark ${t} ${u.searchParams.get('name')}`);
    res.writeHead(204, { 'Cache-Control': 'no-store' });
    res.end();
  } else if (u.pathname === '/report') {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      write(`report 0 ${body.replace(/\n/g, ' ')}`);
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
// Both loopback names reach it: the page on "localhost" is granted nothing.
server.listen(Number(process.env.PORT || 0), '::', () => {
  const { port } = server.address();
  console.log(`  - Local:        http://127.0.0.1:${port}`);
});
