// The bundled web application's server: plain Node.js, no dependencies.
// Serves public/ on HOSTNAME:PORT (defaults 127.0.0.1:3000). The landing page
// gets a <script defer> tag for every public/features/*.js, in name order.
'use strict';

const http = require('http');
const fs = require('fs');
const path = require('path');

const started = Date.now();
const host = process.env.HOSTNAME || '127.0.0.1';
const port = Number.parseInt(process.env.PORT || '3000', 10);
const publicDir = fs.realpathSync(path.join(__dirname, 'public'));
const featuresDir = path.join(publicDir, 'features');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// Scripts from this origin only; feature scripts may set element styles.
const PAGE_CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'self'",
  "frame-ancestors 'none'",
].join('; ');

const COMMON_HEADERS = { 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'no-store' };

function escapeHtml(s) {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function featureScripts() {
  let names = [];
  try {
    names = fs.readdirSync(featuresDir, { withFileTypes: true })
      .filter((e) => e.isFile() && e.name.endsWith('.js'))
      .map((e) => e.name);
  } catch {
    return '';
  }
  names.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return names
    .map((n) => `<script src="/features/${escapeHtml(encodeURIComponent(n))}" defer></script>`)
    .join('\n    ');
}

function landingPage() {
  const page = fs.readFileSync(path.join(publicDir, 'index.html'), 'utf8');
  return page.replace('<!-- feature-scripts -->', () => featureScripts());
}

function send(res, req, status, headers, body) {
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8');
  res.writeHead(status, { ...COMMON_HEADERS, 'Content-Length': buf.length, ...headers });
  res.end(req.method === 'HEAD' ? undefined : buf);
}

function sendError(res, req, status, text, extra = {}) {
  send(res, req, status, { 'Content-Type': 'text/plain; charset=utf-8', ...extra }, text + '\n');
}

// The file under public/ that the request names, or null. Resolved, then
// checked for containment (also after following symbolic links).
function resolvePublic(pathname) {
  let decoded;
  try {
    decoded = decodeURIComponent(pathname);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  const candidate = path.resolve(publicDir, '.' + path.posix.normalize('/' + decoded));
  if (candidate !== publicDir && !candidate.startsWith(publicDir + path.sep)) return null;
  let real;
  try {
    real = fs.realpathSync(candidate);
  } catch {
    return null;
  }
  if (!real.startsWith(publicDir + path.sep)) return null;
  return real;
}

const server = http.createServer((req, res) => {
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    return sendError(res, req, 405, 'Method Not Allowed', { Allow: 'GET, HEAD' });
  }
  let pathname;
  try {
    pathname = new URL(req.url, 'http://localhost').pathname;
  } catch {
    return sendError(res, req, 400, 'Bad Request');
  }
  if (pathname === '/' || pathname === '/index.html') {
    try {
      return send(res, req, 200, { 'Content-Type': TYPES['.html'], 'Content-Security-Policy': PAGE_CSP }, landingPage());
    } catch (e) {
      console.error(`landing page: ${e.message}`);
      return sendError(res, req, 500, 'Internal Server Error');
    }
  }
  const file = resolvePublic(pathname);
  if (!file) return sendError(res, req, 404, 'Not Found');
  fs.stat(file, (err, st) => {
    if (err || !st.isFile()) return sendError(res, req, 404, 'Not Found');
    fs.readFile(file, (err2, data) => {
      if (err2) return sendError(res, req, 404, 'Not Found');
      const type = TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream';
      send(res, req, 200, { 'Content-Type': type }, data);
    });
  });
});

server.on('error', (e) => {
  console.error(`cannot listen on ${host}:${port}: ${e.message}`);
  process.exit(1);
});

server.listen(port, host, () => {
  console.log(`  - Local:        http://${host}:${port}`);
  console.log(` \u2713 Ready in ${Date.now() - started}ms`);
});

for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => process.exit(0));
}
