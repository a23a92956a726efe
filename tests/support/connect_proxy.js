// Loopback HTTP proxy for tests: takes CONNECT requests and tunnels each to
// the one server it stands before, whatever host it was asked for (the test's
// names resolve nowhere); logs each request line ("CONNECT host:port").
//
//   node connect_proxy.js <log file> <target port>
//
// Prints "listening <port>" once up; ends when its standard input ends.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');

const [logPath, targetPort] = process.argv.slice(2);
const server = http.createServer((req, res) => {
  fs.appendFileSync(logPath, `${req.method} ${req.url}\n`);
  res.writeHead(502, { 'Content-Type': 'text/plain' });
  res.end('this proxy tunnels only');
});
server.on('connect', (req, socket, head) => {
  fs.appendFileSync(logPath, `CONNECT ${req.url}\n`);
  const upstream = net.connect(Number(targetPort), '127.0.0.1', () => {
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length) upstream.write(head);
    upstream.pipe(socket);
    socket.pipe(upstream);
  });
  upstream.on('error', () => socket.destroy());
  socket.on('error', () => upstream.destroy());
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
