// Loopback SOCKS proxy for tests (versions 4, 4a and 5, CONNECT only) that
// alone can resolve names: every host name it is asked for leads to
// 127.0.0.1:<target port>, whatever the name, while the test's names resolve
// nowhere else. An address instead of a name (the client resolved it itself)
// is refused. Logs one line per request: "SOCKS5 host:port",
// "SOCKS4A host:port", or "SOCKS4 a.b.c.d:port" / "SOCKS5 a.b.c.d:port" for
// the refused addresses; "SOCKS5 user u" when a client signs in.
//
//   node socks_proxy.js <log file> <target port>
//
// Prints "listening <port>" once up; ends when its standard input ends.
'use strict';
const fs = require('node:fs');
const net = require('node:net');

const [logPath, targetPort] = process.argv.slice(2);
const log = (line) => fs.appendFileSync(logPath, line + '\n');

// Reads exactly `n` bytes (or up to a NUL when `n` is 'nul') from the socket.
function reader(socket) {
  let buf = Buffer.alloc(0);
  let want = null;
  socket.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    pump();
  });
  function pump() {
    while (want) {
      let take;
      if (want.n === 'nul') {
        const at = buf.indexOf(0);
        if (at < 0) return;
        take = at + 1;
      } else {
        if (buf.length < want.n) return;
        take = want.n;
      }
      const piece = buf.subarray(0, take);
      buf = buf.subarray(take);
      const w = want;
      want = null;
      w.resolve(piece);
    }
  }
  return {
    read(n) {
      return new Promise((resolve) => {
        want = { n, resolve };
        pump();
      });
    },
    rest() {
      const r = buf;
      buf = Buffer.alloc(0);
      return r;
    },
  };
}

function tunnel(socket, r, onUp) {
  const upstream = net.connect(Number(targetPort), '127.0.0.1', () => {
    onUp();
    const early = r.rest();
    if (early.length) upstream.write(early);
    socket.removeAllListeners('data');
    upstream.pipe(socket);
    socket.pipe(upstream);
  });
  upstream.on('error', () => socket.destroy());
  socket.on('error', () => upstream.destroy());
}

async function socks5(socket, r) {
  const [count] = await r.read(1);
  const methods = [...(await r.read(count))];
  if (methods.includes(0x02)) {
    socket.write(Buffer.from([5, 0x02]));
    await r.read(1);  // sub-negotiation version
    const [ulen] = await r.read(1);
    const user = (await r.read(ulen)).toString('latin1');
    const [plen] = await r.read(1);
    await r.read(plen);  // the password is never logged
    log(`SOCKS5 user ${user}`);
    socket.write(Buffer.from([1, 0]));
  } else if (methods.includes(0x00)) {
    socket.write(Buffer.from([5, 0x00]));
  } else {
    socket.end(Buffer.from([5, 0xff]));
    return;
  }
  const [, cmd, , atyp] = await r.read(4);
  let host;
  if (atyp === 3) {
    const [len] = await r.read(1);
    host = (await r.read(len)).toString('latin1');
  } else if (atyp === 1) {
    host = [...(await r.read(4))].join('.');
  } else if (atyp === 4) {
    host = (await r.read(16)).toString('hex');
  }
  const port = (await r.read(2)).readUInt16BE(0);
  log(`SOCKS5 ${host}:${port}`);
  const reply = (code) => Buffer.from([5, code, 0, 1, 127, 0, 0, 1, 0, 0]);
  if (cmd !== 1 || atyp !== 3) {
    socket.end(reply(cmd !== 1 ? 0x07 : 0x04));  // not supported / host unreachable
    return;
  }
  tunnel(socket, r, () => socket.write(reply(0)));
}

async function socks4(socket, r) {
  const head = await r.read(7);  // command, port, address
  const cmd = head[0];
  const port = head.readUInt16BE(1);
  const ip = [...head.subarray(3, 7)];
  await r.read('nul');  // user id
  const reply = (code) => Buffer.from([0, code, 0, 0, 0, 0, 0, 0]);
  // 0.0.0.x with x != 0: the name follows (version 4a).
  if (ip[0] === 0 && ip[1] === 0 && ip[2] === 0 && ip[3] !== 0) {
    const name = (await r.read('nul')).subarray(0, -1).toString('latin1');
    log(`SOCKS4A ${name}:${port}`);
    if (cmd !== 1) return socket.end(reply(0x5b));
    tunnel(socket, r, () => socket.write(reply(0x5a)));
    return;
  }
  log(`SOCKS4 ${ip.join('.')}:${port}`);
  socket.end(reply(0x5b));
}

const server = net.createServer((socket) => {
  socket.on('error', () => {});
  const r = reader(socket);
  r.read(1).then(([version]) => {
    if (version === 5) return socks5(socket, r);
    if (version === 4) return socks4(socket, r);
    socket.destroy();
  }).catch(() => socket.destroy());
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
