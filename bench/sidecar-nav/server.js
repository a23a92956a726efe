// The local-server benchmark's web-app server. It writes to QV_BENCH_REPORT,
// one line each, the monotonic time (process.hrtime) of:
//   exec   <ns>   this Node.js process started (its time origin)
//   script <ns>   this script started running
//   ready  <ns>   just before its first ready line went to standard output
//   nav    <ns>   the request for a page arrived (the window's navigation)
//   loaded <ns>   the page reported its load event (a fetch sent from onload)
// QV_BENCH_READY_AFTER_MS holds the ready line back that long after listening.
'use strict';
const started = process.hrtime.bigint();
// The time origin is the process's start; performance.now() counts from it.
const origin = started - BigInt(Math.round(performance.now() * 1e6));
const http = require('http');
const fs = require('fs');
const report = process.env.QV_BENCH_REPORT;
// Node.js makes process.stdout on first use, which takes a few milliseconds:
// made here, so the ready time below is the write's alone.
const out = process.stdout;
const write = (what, t) => fs.appendFileSync(report, `${what} ${t} -\n`);

const page = `<!doctype html><meta charset="utf-8"><title>sidecar nav bench</title>
<style>html, body { margin: 0; height: 100%; background: #5E1DD9; }</style><body>
<script>
window.addEventListener('load', () => fetch('/loaded', { method: 'POST', cache: 'no-store' }));
</script>`;

const server = http.createServer((req, res) => {
  const t = process.hrtime.bigint();
  if (req.url === '/loaded') {
    write('loaded', t);
    res.writeHead(204);
    res.end();
    return;
  }
  if (req.url === '/') write('nav', t);
  res.writeHead(req.url === '/' ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(req.url === '/' ? page : '');
});
server.listen(Number(process.env.PORT || 0), process.env.HOSTNAME || '127.0.0.1', () => {
  setTimeout(announce, Number(process.env.QV_BENCH_READY_AFTER_MS || 0));
});
function announce() {
  const { port } = server.address();
  write('exec', origin);
  write('script', started);
  // The address line is already a ready line to the application.
  const t = process.hrtime.bigint();
  out.write(`  - Local:        http://127.0.0.1:${port}\n`);
  out.write(` \u2713 Ready in ${Number((t - started) / 1000000n)}ms\n`);
  write('ready', t);
}
