// Loopback HTTPS server for tests, scripted per path.
//
//   node tls_server.js <cert.pem> <key.pem> <routes.json> <log.jsonl> [listeners]
//
// Listens on 127.0.0.1 at `listeners` free ports (default 1) and prints
// "listening <port> [<port>...]" once all are up. The routes file is read
// afresh for every request, so a test may rewrite it between requests:
//   { "/path": { "status": 200, "headers": {"Location": "/b"}, "body": "text",
//                "bodyBase64": "<bytes in Base64, in place of body>",
//                "chunks": ["a", "b"], "chunkDelayMs": 50, "chunkBytes": 4096,
//                "delayMs": 10, "jitterMs": 40, "hang": false,
//                "contentLength": "12", "file": "/abs/path",
//                "trailers": {"Name": "value"}, "after": "destroy" | "hang",
//                "stream": {"pieceBytes": 65536, "pieces": 1000} } }
// "file" streams that file's bytes (with its length as Content-Length) in
// place of "body", for archives too large to pass through the routes file.
// "trailers" sends the body chunked with these trailer fields after it.
// "after" ends a response of "chunks" by dropping the connection, or leaves
// it open without another byte. "stream" sends that many pieces of "x" bytes,
// each when the last has drained, and stops early when the client goes away.
// A path without a route answers 404. Every request is appended to the log as
// one JSON line {method, url, port, headers, body} once its body has arrived.
'use strict';
const fs = require('node:fs');
const https = require('node:https');

const [certPath, keyPath, routesPath, logPath, countArg] = process.argv.slice(2);
const count = Number(countArg || 1);
const options = { cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath) };

function routes() {
  try {
    return JSON.parse(fs.readFileSync(routesPath, 'utf8'));
  } catch {
    return {};
  }
}

function handle(req, res, port) {
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => {
    const body = Buffer.concat(parts).toString('utf8');
    const headers = {};
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers[req.rawHeaders[i].toLowerCase()] = req.rawHeaders[i + 1];
    fs.appendFileSync(logPath, JSON.stringify({ method: req.method, url: req.url, port, headers, body }) + '\n');
    const path = req.url.split('?')[0];
    const r = routes()[path];
    if (!r) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('no route');
      return;
    }
    if (r.hang) return;  // accepted, read, never answered
    const delay = (r.delayMs || 0) + Math.floor(Math.random() * (r.jitterMs || 0));
    setTimeout(() => {
      const h = Object.assign({}, r.headers || {});
      if (r.contentLength !== undefined) h['Content-Length'] = r.contentLength;
      if (r.file !== undefined) {
        let size;
        try { size = fs.statSync(r.file).size; } catch { res.writeHead(500); res.end('no file'); return; }
        if (h['Content-Length'] === undefined) h['Content-Length'] = String(size);
        res.writeHead(r.status || 200, h);
        fs.createReadStream(r.file, { highWaterMark: 256 * 1024 }).pipe(res);
        return;
      }
      if (r.stream !== undefined) {
        res.writeHead(r.status || 200, h);
        const piece = Buffer.alloc(r.stream.pieceBytes || 65536, 'x');
        let left = r.stream.pieces || 1;
        let gone = false;
        res.on('close', () => { gone = true; });
        const pump = () => {
          while (!gone && left > 0) {
            --left;
            if (!res.write(piece)) return res.once('drain', pump);
          }
          if (!gone) res.end();
        };
        pump();
        return;
      }
      if (r.trailers !== undefined) {
        h['Transfer-Encoding'] = 'chunked';
        h['Trailer'] = Object.keys(r.trailers).join(', ');
        res.writeHead(r.status || 200, h);
        res.write(r.body || '');
        res.addTrailers(r.trailers);
        res.end();
        return;
      }
      res.writeHead(r.status || 200, h);
      // "chunkBytes": the body (or bodyBase64) cut into pieces of that size.
      let chunks = r.chunks;
      if (r.chunkBytes) {
        const all = r.bodyBase64 !== undefined ? Buffer.from(r.bodyBase64, 'base64') : Buffer.from(r.body || '');
        chunks = [];
        for (let at = 0; at < all.length; at += r.chunkBytes) chunks.push(all.subarray(at, at + r.chunkBytes));
      }
      if (!chunks) {
        res.end(r.bodyBase64 !== undefined ? Buffer.from(r.bodyBase64, 'base64') : (r.body || ''));
        return;
      }
      let i = 0;
      const next = () => {
        if (i === chunks.length) {
          if (r.after === 'destroy') return res.socket.destroy();
          if (r.after === 'hang') return;
          return res.end();
        }
        res.write(chunks[i++]);
        setTimeout(next, r.chunkDelayMs || 0);
      };
      next();
    }, delay);
  });
}

const ports = [];
for (let i = 0; i < count; ++i) {
  const server = https.createServer(options, (req, res) => handle(req, res, server.address().port));
  server.keepAliveTimeout = 1000;
  server.listen(0, '127.0.0.1', () => {
    ports.push(server.address().port);
    if (ports.length === count) process.stdout.write('listening ' + ports.join(' ') + '\n');
  });
}
// The test that started us holds our standard input; its end is ours.
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
