// The capture endpoint driven by independent clients: npm `ws`, raw TCP, and Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, copyFileSync, writeFileSync, readFileSync, existsSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { statSync } from 'node:fs';
import { hostKey, listRequest, makeTicket, startRequest } from '../tools/capture-tickets.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = process.env.TALVORO_BUILD || path.join(root, 'build');
const PORT = 18772;
const ORIGIN = 'http://127.0.0.1:8080';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const REFUSED = '{"error":"pedido sem permissao","ok":false}';

function settings(dir, serverUrl) {
  writeFileSync(path.join(dir, 'talvoro.json'), JSON.stringify({ server_url: serverUrl, start_mode: 'off' }));
}

function startHost(dir) {
  const child = spawn(path.join(dir, 'talvoro-tela-host'), [], { stdio: ['ignore', 'pipe', 'pipe'] });
  child.exited = new Promise((r) => child.on('exit', (code) => r(code)));
  return child;
}

async function portOpen() {
  return new Promise((resolve) => {
    const s = net.connect(PORT, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

const logOf = (dir) => {
  const f = path.join(dir, 'talvoro-shell.log');
  return existsSync(f) ? readFileSync(f, 'utf8') : '';
};

async function waitForLog(dir, pattern, ms = 7000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const text = logOf(dir);
    if (pattern.test(text)) return text;
    await sleep(20);
  }
  assert.fail(`log never matched ${pattern}; log:\n${logOf(dir)}`);
}

let dir;
let host;
let key;
before(async () => {
  assert.ok(!(await portOpen()), `port ${PORT} is already taken by another program`);
  dir = mkdtempSync(path.join(tmpdir(), 'talvoro-server-'));
  copyFileSync(path.join(build, 'talvoro-tela-host'), path.join(dir, 'talvoro-tela-host'));
  settings(dir, `${ORIGIN}/sala/`);
  host = startHost(dir);
  for (let i = 0; i < 100 && !(await portOpen()); i++) await sleep(20);
  key = await hostKey(dir);
});
after(async () => {
  host?.kill('SIGKILL');
  await host?.exited;
  rmSync(dir, { recursive: true, force: true });
});

// Opens a client and reports how the connection went.
function connect(options = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${PORT}/qualquer/caminho`, options);
  const result = { ws, status: null, messages: [], pongs: [] };
  result.opened = new Promise((resolve) => {
    ws.on('open', () => resolve(true));
    ws.on('unexpected-response', (req, res) => { result.status = res.statusCode; resolve(false); });
    ws.on('error', () => resolve(false));
  });
  result.closed = new Promise((resolve) => ws.on('close', () => resolve(Date.now())));
  ws.on('message', (data, isBinary) => result.messages.push(isBinary ? data : data.toString()));
  ws.on('pong', (data) => result.pongs.push(data.toString()));
  ws.on('error', () => {});
  return result;
}

test('the configured origin upgrades; another origin and a missing Origin get 403', async () => {
  const good = connect({ origin: ORIGIN });
  assert.equal(await good.opened, true);
  good.ws.close();
  for (const origin of ['http://127.0.0.1:8081', 'https://127.0.0.1:8080', 'http://localhost:8080', undefined]) {
    const c = connect(origin ? { origin } : {});
    assert.equal(await c.opened, false, String(origin));
    assert.equal(c.status, 403, String(origin));
  }
  await waitForLog(dir, /tela: upgrade: pedido sem Origin/);
});

test('a silent client is closed 5 s after the upgrade, Pings or not', async () => {
  const logStart = logOf(dir).length;
  const silent = connect({ origin: ORIGIN });
  await silent.opened;
  const t0 = Date.now();
  const pinger = connect({ origin: ORIGIN });
  await pinger.opened;
  const p0 = Date.now();
  const timer = setInterval(() => pinger.ws.ping('vivo'), 1000);
  const [silentEnd, pingerEnd] = await Promise.all([silent.closed, pinger.closed]);
  clearInterval(timer);
  // 5 s plus at most one 15 ms receive time-out; the rest is slack for a loaded machine.
  for (const elapsed of [silentEnd - t0, pingerEnd - p0]) {
    assert.ok(elapsed >= 4950 && elapsed < 5600, `closed after ${elapsed} ms`);
  }
  assert.ok(pinger.pongs.length >= 3 && pinger.pongs.every((p) => p === 'vivo'), `pongs: ${pinger.pongs}`);
  const log = (await waitForLog(dir, /(tela: pedido da tela sem resposta\n[^]*){2}/)).slice(logStart);
  // Pings neither count as the request nor end the wait early.
  assert.equal(log.match(/^tela: pedido da tela sem resposta$/gm).length, 2, log);
  assert.doesNotMatch(log, /^tela: conexao fechada$/m);
});

test('a binary message then a request within 5 s is served', async () => {
  const c = connect({ origin: ORIGIN });
  await c.opened;
  c.ws.send(Buffer.from([1, 2, 3]));
  await sleep(4000);
  const before = logOf(dir);
  c.ws.send(JSON.stringify(listRequest(key)));
  await c.closed;
  await sleep(100);
  const added = logOf(dir).slice(before.length);
  // Whatever the listing itself does, the request was read and dispatched.
  assert.ok(!/sem resposta|pedido desconhecido|json\.exception|conexao fechada/.test(added), added);
  if (c.messages.length) {
    const reply = JSON.parse(c.messages[0]);
    assert.ok(Array.isArray(reply.monitors) && Array.isArray(reply.windows));
  }
});

test('unknown op, a numeric id, a byte-order mark and an early close end the connection with their log lines', async () => {
  const cases = [
    { send: { op: 'LIST' }, line: /tela: pedido desconhecido\n/ },
    { send: { op: 'start', kind: 'window', id: 12345 }, line: /tela: \[json\.exception\.type_error\.302\][^\n]*\n/ },
    // A JSON reader alone would skip the mark and serve the list.
    { send: `\uFEFF${JSON.stringify(listRequest(key))}`, line: /tela: pedido com marca de ordem de bytes\n/ },
    { send: null, line: /tela: conexao fechada\n/ },
  ];
  for (const { send, line } of cases) {
    const before = logOf(dir).length;
    const c = connect({ origin: ORIGIN });
    await c.opened;
    if (send) c.ws.send(typeof send === 'string' ? send : JSON.stringify(send)); else c.ws.terminate();
    await c.closed;
    await waitForLog(dir, new RegExp(`^[^]{${before}}[^]*${line.source}`));
    assert.deepEqual(c.messages, [], 'no reply is sent');
  }
});

// Sends a raw request head and resolves with all the server answered once it closed.
async function rawHead(head) {
  const sock = net.connect(PORT, '127.0.0.1');
  await new Promise((r) => sock.on('connect', r));
  let answer = '';
  sock.on('data', (d) => { answer += d.toString('latin1'); });
  const closed = new Promise((r) => sock.on('close', r));
  sock.write(Buffer.from(head, 'latin1'));
  await closed;
  return answer;
}

const upgradeHead = (originLine) => 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n' +
  'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n' +
  `${originLine}\r\n\r\n`;

// The log's known lines; a forged line would be none of them.
const knownLine = /^(tela aberta kind=\S* audio=(true|false)|tela fechada|tela soft=\w+ \(sem caixa amarela\)|tela soft: .*|tela: .*)$/;

test('an Origin holding control characters is refused and logged as one line', async () => {
  const cases = [
    // Lines end in CR LF only: a lone LF or CR, or NUL, is refused before any check.
    { origin: `Origin: ${ORIGIN}\nFORGED linha`, status: 400, line: 'tela: upgrade: caractere de controle no cabecalho' },
    { origin: `Origin: ${ORIGIN}\rFORGED linha`, status: 400, line: 'tela: upgrade: caractere de controle no cabecalho' },
    { origin: `Origin: ${ORIGIN}\0FORGED`, status: 400, line: 'tela: upgrade: caractere de controle no cabecalho' },
    // A tab and a C1 line break (NEL, UTF-8 C2 85) may stand in a value: refused by origin, written escaped.
    { origin: 'Origin: http://fora.example\tFORGED', status: 403,
      line: 'tela: upgrade: origem recusada: http://fora.example\\tFORGED' },
    { origin: 'Origin: http://fora.example\xC2\x85FORGED', status: 403,
      line: 'tela: upgrade: origem recusada: http://fora.example\\u0085FORGED' },
  ];
  for (const { origin, status, line } of cases) {
    const before = logOf(dir).length;
    const answer = await rawHead(upgradeHead(origin));
    assert.match(answer, new RegExp(`^HTTP/1\\.1 ${status} `), JSON.stringify(origin));
    // The connection thread writes its line before it closes the socket.
    assert.equal(logOf(dir).slice(before), `${line}\n`, JSON.stringify(origin));
  }
});

test("a start request's kind with line breaks is logged escaped: one event, one line", async () => {
  const before = logOf(dir).length;
  const c = connect({ origin: ORIGIN });
  await c.opened;
  c.ws.send(JSON.stringify(startRequest(key, 'window\nFORGED\r\nX', '12345')));
  const reply = await Promise.race([new Promise((r) => c.ws.once('message', (m) => r(JSON.parse(m)))), c.closed]);
  c.ws.close();
  await c.closed;
  // A share that opened ends with "tela fechada"; a refusal with its own line.
  const opened = reply?.ok === true;
  const end = opened ? 'tela fechada' : '(tela soft|tela: (?!upgrade: conexao fechada antes do pedido)).*';
  const added = (await waitForLog(dir, new RegExp(`^[^]{${before}}[^]*^${end}\n`, 'm'))).slice(before);
  const lines = added.split('\n').slice(0, -1);
  for (const l of lines) assert.match(l, knownLine, JSON.stringify(added));
  const openedLines = lines.filter((l) => l.startsWith('tela aberta'));
  assert.deepEqual(openedLines, opened ? ['tela aberta kind=window\\nFORGED\\r\\nX audio=false'] : [], added);
});

test('a request frame written one byte every 20 ms is read intact', async () => {
  const before = logOf(dir).length;
  const sock = net.connect(PORT, '127.0.0.1');
  await new Promise((r) => sock.on('connect', r));
  let head = '';
  sock.on('data', (d) => { head += d.toString('latin1'); });
  const closed = new Promise((r) => sock.on('close', r));
  sock.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n' +
    `Origin: ${ORIGIN}\r\n\r\n`);
  const payload = Buffer.from(JSON.stringify({ op: 'pedido-que-nao-existe', kind: 'monitor', id: 'ção' }));
  const mask = Buffer.from([0xa1, 0x5c, 0x03, 0xfe]);
  const frame = Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask,
    Buffer.from(payload.map((b, i) => b ^ mask[i & 3]))]);
  for (const byte of frame) {
    sock.write(Buffer.from([byte]));
    await sleep(20);
  }
  await closed;
  assert.match(head, /^HTTP\/1\.1 101 /);
  // Only a whole, correctly unmasked request reaches the dispatch on op.
  await waitForLog(dir, new RegExp(`^[^]{${before}}[^]*tela: pedido desconhecido\\n`));
});

test('a head that trickles in over half a second still upgrades', async () => {
  const sock = net.connect(PORT, '127.0.0.1');
  await new Promise((r) => sock.on('connect', r));
  let head = '';
  sock.on('data', (d) => { head += d.toString('latin1'); });
  const text = 'GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: ${ORIGIN}\r\n\r\n`;
  for (let i = 0; i < text.length; i += 12) {
    sock.write(text.slice(i, i + 12));
    await sleep(40);
  }
  await sleep(100);
  sock.destroy();
  assert.match(head, /^HTTP\/1\.1 101 Switching Protocols\r\n[^]*Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK\+xOo=\r\n/);
});

test('a second host on the same port logs the bind failure while the first keeps serving', async () => {
  const second = startHost(dir);
  const code = await second.exited;
  assert.notEqual(code, 0);
  await waitForLog(dir, /porta da tela 18772 ocupada: .+\n/);
  const c = connect({ origin: ORIGIN });
  assert.equal(await c.opened, true);
  c.ws.close();
});

test('after server_url changes in the file, the next upgrade checks the new origin', async () => {
  settings(dir, 'https://Sala.Exemplo.ORG:443/nova');
  try {
    const old = connect({ origin: ORIGIN });
    assert.equal(await old.opened, false);
    assert.equal(old.status, 403);
    const fresh = connect({ origin: 'https://sala.exemplo.org' });
    assert.equal(await fresh.opened, true);
    fresh.ws.close();
  } finally {
    settings(dir, `${ORIGIN}/sala/`);
  }
});

test('a settings file over 1 MiB reads as the defaults, stays untouched and is logged once', async () => {
  const file = path.join(dir, 'talvoro.json');
  // Valid but for its size: only the bound makes it damaged.
  const big = JSON.stringify({ server_url: `${ORIGIN}/sala/`, start_mode: 'off' }) + ' '.repeat(1 << 20);
  writeFileSync(file, big);
  try {
    const before = logOf(dir).length;
    for (let i = 0; i < 3; i++) {
      const c = connect({ origin: ORIGIN });
      assert.equal(await c.opened, false, 'the default room server is another origin');
      assert.equal(c.status, 403);
    }
    // The refusals themselves repeat the previous test's line: counted, not written again.
    const added = (await waitForLog(dir, new RegExp(`^[^]{${before}}[^]*configuracao ilegivel[^\n]*\n`)))
      .slice(before);
    assert.equal(added.match(/^configuracao ilegivel: .*$/gm)?.join('|'), 'configuracao ilegivel: arquivo maior que 1 MiB',
      added);
    assert.ok(readFileSync(file, 'utf8') === big, 'a damaged file is never rewritten');
  } finally {
    settings(dir, `${ORIGIN}/sala/`);
  }
  const c = connect({ origin: ORIGIN });
  assert.equal(await c.opened, true);
  c.ws.close();
});

test("Chromium's own WebSocket: the room origin connects, another origin is refused", async (t) => {
  const { chromium } = await import('playwright-core');
  // The room page and a foreign page, both served by us.
  const page = `<!doctype html><script>
    window.probe = () => new Promise((resolve) => {
      const ws = new WebSocket('ws://127.0.0.1:${PORT}/');
      ws.onopen = () => { ws.send(JSON.stringify({op: 'LIST'})); };
      ws.onclose = (e) => resolve({opened: e.wasClean || openedFlag, code: e.code});
      let openedFlag = false;
      ws.addEventListener('open', () => { openedFlag = true; });
    });
  </script>`;
  const server = http.createServer((req, res) => { res.setHeader('content-type', 'text/html'); res.end(page); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  settings(dir, `http://127.0.0.1:${port}/`);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    const ctx = await browser.newContext();
    const room = await ctx.newPage();
    await room.goto(`http://127.0.0.1:${port}/`);
    const before = logOf(dir).length;
    assert.equal((await room.evaluate(() => window.probe())).opened, true);
    await waitForLog(dir, new RegExp(`^[^]{${before}}[^]*tela: pedido desconhecido\\n`));
    // A plain tab on the room's origin, outside the program: no list, no thumbnail, no share.
    const got = await room.evaluate((port) => Promise.all([{ op: 'list' }, { op: 'start', kind: 'monitor', id: '1' }]
      .map((request) => new Promise((resolve) => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
        const seen = [];
        ws.onopen = () => ws.send(JSON.stringify(request));
        ws.onmessage = (e) => seen.push(typeof e.data === 'string' ? e.data : 'binary');
        ws.onclose = () => resolve(seen);
      }))), PORT);
    assert.deepEqual(got, [[REFUSED], [REFUSED]]);

    const foreign = await ctx.newPage();
    await foreign.goto(`http://localhost:${port}/`);
    const refused = await foreign.evaluate(() => window.probe());
    assert.equal(refused.opened, false);
    await waitForLog(dir, /tela: upgrade: origem recusada: http:\/\/localhost:\d+\n/);
  } finally {
    await browser.close();
    server.close();
    settings(dir, `${ORIGIN}/sala/`);
  }
});

// What a client gets that holds no ticket made with this run's key: the refusal, nothing else.
async function ask(request, origin = ORIGIN) {
  const c = connect({ origin });
  assert.equal(await c.opened, true);
  c.ws.send(typeof request === 'string' ? request : JSON.stringify(request));
  await c.closed;
  return c.messages;
}

test('the key file is the user\'s alone; without a ticket of its key nobody gets a list, a thumbnail or a share', async () => {
  assert.equal(statSync(path.join(dir, 'talvoro-tela-host.key')).mode & 0o777, 0o600);
  const otherKey = 'f'.repeat(64);
  const cases = [
    { what: 'a list without a ticket', request: { op: 'list' }, line: 'tela: pedido sem bilhete' },
    { what: 'a start without a ticket', request: { op: 'start', kind: 'monitor', id: '1' }, line: 'tela: pedido sem bilhete' },
    { what: 'a ticket of another key', request: listRequest(otherKey), line: 'tela: bilhete invalido' },
    { what: 'a list ticket used for a start',
      request: { op: 'start', kind: 'monitor', id: '1', ticket: makeTicket(key, 'list').ticket }, line: 'tela: bilhete invalido' },
    { what: "another source's ticket",
      request: { op: 'start', kind: 'monitor', id: '2', ticket: makeTicket(key, 'start', 'monitor', '1').ticket },
      line: 'tela: bilhete invalido' },
    { what: 'an expired ticket', request: { op: 'list', ticket: makeTicket(key, 'list', '', '', { lifeMs: -1 }).ticket },
      line: 'tela: bilhete vencido' },
  ];
  for (const { what, request, line } of cases) {
    const before = logOf(dir).length;
    assert.deepEqual(await ask(request), [REFUSED], what);
    await waitForLog(dir, new RegExp(`^[^]{${before}}[^]*^${line}$`, 'm'));
  }
  // A good ticket is good once: its replay gets the refusal.
  const once = listRequest(key);
  const first = await ask(once);
  assert.ok(Array.isArray(JSON.parse(first[0]).monitors), first[0]);
  assert.deepEqual(await ask(once), [REFUSED]);
});

test('the list reply proves the key: the proof for the ticket\'s nonce', async () => {
  const t = makeTicket(key, 'list');
  const [reply] = await ask({ op: 'list', ticket: t.ticket });
  assert.equal(JSON.parse(reply).proof, t.proof);
  assert.deepEqual(Object.keys(JSON.parse(reply)), ['monitors', 'proof', 'windows']);
});

// Another local user writes the room's Origin as it likes; it cannot read the key.
test('another uid with a forged Origin gets nothing', async () => {
  const script = `
    const WebSocket = require(${JSON.stringify(path.join(root, 'node_modules', 'ws'))});
    const fs = require('node:fs');
    let keyRead;
    try { fs.readFileSync(${JSON.stringify(path.join(dir, 'talvoro-tela-host.key'))}); keyRead = true; } catch (e) { keyRead = e.code; }
    const got = [];
    const requests = [{ op: 'list' }, { op: 'start', kind: 'monitor', id: '1' }, { op: 'list', ticket: '9999999999999.aaaaaaaaaaaaaaaa.00' }];
    (async () => {
      for (const r of requests) {
        await new Promise((done) => {
          const ws = new WebSocket('ws://127.0.0.1:${PORT}/', { origin: ${JSON.stringify(ORIGIN)} });
          ws.on('open', () => ws.send(JSON.stringify(r)));
          ws.on('message', (m, bin) => got.push(bin ? 'binary ' + m.length : String(m)));
          ws.on('close', done);
          ws.on('error', done);
        });
      }
      console.log(JSON.stringify({ keyRead, got }));
    })();`;
  const child = spawn(process.execPath, ['-e', script], { uid: 65534, gid: 65534, cwd: '/', stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  await new Promise((r) => child.on('exit', r));
  const { keyRead, got } = JSON.parse(out);
  assert.equal(keyRead, 'EACCES');
  assert.deepEqual(got, [REFUSED, REFUSED, REFUSED]);
});

// The flood a local program can make at will: refused Origins of 15 kB each, just under the
// head's bound.
test('2 000 refused clients with 15 kB Origins leave a small log of mode 0600', { timeout: 120000 }, async () => {
  const floodDir = mkdtempSync(path.join(tmpdir(), 'talvoro-flood-'));
  copyFileSync(path.join(build, 'talvoro-tela-host'), path.join(floodDir, 'talvoro-tela-host'));
  settings(floodDir, `${ORIGIN}/sala/`);
  // The main host holds the port: this one serves another, through the same binary's listener.
  host.kill('SIGKILL');
  await host.exited;
  for (let i = 0; i < 100 && (await portOpen()); i++) await sleep(20);
  const flood = startHost(floodDir);
  try {
    for (let i = 0; i < 200 && !(await portOpen()); i++) await sleep(20);
    const head = (n) => upgradeHead(`Origin: http://fora-${n}.example/${'x'.repeat(15 * 1024)}`);
    for (let i = 0; i < 2000; i += 50) {
      await Promise.all(Array.from({ length: 50 }, (_, j) => rawHead(head(j % 3 === 0 ? 'mesma' : i + j))));
    }
    const file = path.join(floodDir, 'talvoro-shell.log');
    const size = statSync(file).size + (existsSync(`${file}.1`) ? statSync(`${file}.1`).size : 0);
    assert.ok(size < 16 * 1024, `the log holds ${size} bytes: ${readFileSync(file, 'utf8').slice(0, 3000)}`);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.ok(!existsSync(`${file}.1`), 'no rotation was needed');
  } finally {
    flood.kill('SIGKILL');
    await flood.exited;
    rmSync(floodDir, { recursive: true, force: true });
    host = startHost(dir);
    for (let i = 0; i < 100 && !(await portOpen()); i++) await sleep(20);
  }
});
