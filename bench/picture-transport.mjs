// What a picture costs Debian's Chromium on its way from a local WebSocket to a track generator:
// raw I420 planes made into VideoFrames against VP8 frames through WebCodecs' VideoDecoder, at
// 1280x720 and 1920x1080, 30 and 60 a second. Also the WebSocket alone (the raw messages received
// and dropped) and the page idle (its fixed cost, taken off the others). Not a test: run by hand,
//   bench/bench-display 1920x1080 node bench/picture-transport.mjs [--seconds=8]
// CPU is every Chromium process's, from /proc. The VP8 frames come from the page's own encoder at
// the capture server's rate (16 Mbit/s per million pixels), made before anything is timed.
import http from 'node:http';
import { mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { cpuNow, launchChromium, loadAverage, log, parseOptions, sleep, until } from './bench-kit.mjs';

const require = createRequire(import.meta.url);
const { WebSocketServer } = require('ws');
const opts = parseOptions({ seconds: 8 });

const PAGE = `<!doctype html><video id=v autoplay muted width=640 height=360></video><script>
window.P = { frames: 0, errors: 0, stored: 0, mode: 'frames' };
const gen = new MediaStreamTrackGenerator({ kind: 'video' });
const writer = gen.writable.getWriter();
// A media element delays the load event until it has a picture.
addEventListener('load', () => { document.getElementById('v').srcObject = new MediaStream([gen]); });
const ws = new WebSocket('ws://' + location.host + '/');
ws.binaryType = 'arraybuffer';
let dec = null;
const now = () => Math.round(performance.now() * 1000);
function out(f) { P.frames++; writer.write(f).catch(() => { P.errors++; }); }
ws.onmessage = (e) => {
  if (typeof e.data === 'string') { encodeSet(JSON.parse(e.data)); return; }
  const b = new Uint8Array(e.data);
  if (P.mode === 'carry') { P.frames++; return; }
  if (b[0] === 4) {
    const w = b[1] | b[2] << 8, h = b[3] | b[4] << 8;
    out(new VideoFrame(b.subarray(5), { format: 'I420', codedWidth: w, codedHeight: h, timestamp: now(),
      colorSpace: { primaries: 'smpte170m', transfer: 'smpte170m', matrix: 'smpte170m', fullRange: false } }));
  } else if (b[0] === 3) {
    if (!dec) {
      dec = new VideoDecoder({ output: (f) => out(f), error: () => { P.errors++; } });
      dec.configure({ codec: 'vp8', optimizeForLatency: true });
    }
    dec.decode(new EncodedVideoChunk({ type: (b[1] & 1) === 0 ? 'key' : 'delta', timestamp: now(), data: b.subarray(1) }));
  }
};
// Every pixel changes from one picture to the next: hue bands that move, and text over them.
async function encodeSet({ w, h, n, kbps }) {
  const c = new OffscreenCanvas(w, h);
  const g = c.getContext('2d');
  const chunks = [];
  const enc = new VideoEncoder({
    output: (ch) => { const a = new Uint8Array(ch.byteLength + 1); a[0] = 3; ch.copyTo(a.subarray(1)); chunks.push(a); },
    error: () => { P.errors++; },
  });
  enc.configure({ codec: 'vp8', width: w, height: h, bitrate: kbps * 1000, latencyMode: 'realtime' });
  for (let i = 0; i < n; i++) {
    for (let y = 0; y < h; y += 8) { g.fillStyle = 'hsl(' + ((i * 7 + y) % 360) + ',70%,50%)'; g.fillRect(0, y, w, 8); }
    g.fillStyle = '#000';
    g.font = '14px monospace';
    for (let y = 16; y < h; y += 18) g.fillText(('picture ' + i + ' line ' + y + ' ').repeat(12), (i * 3) % 40, y);
    const f = new VideoFrame(c, { timestamp: i * 33333 });
    enc.encode(f, { keyFrame: i === 0 });
    f.close();
    await new Promise((r) => setTimeout(r, 5));
  }
  await enc.flush();
  for (const a of chunks) ws.send(a);
  P.stored = chunks.length;
}
</script>`;

const server = http.createServer((req, res) => { res.setHeader('content-type', 'text/html'); res.end(PAGE); });
const wss = new WebSocketServer({ server });
let sock = null;
const stored = [];
wss.on('connection', (s) => { sock = s; s.on('message', (d, binary) => { if (binary) stored.push(Buffer.from(d)); }); });
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const dir = mkdtempSync(join(tmpdir(), 'picture-transport-'));
const chromium = await launchChromium({ dir, pageUrl: `http://127.0.0.1:${server.address().port}/`, ready: 'window.P !== undefined' });
const page = chromium.page;
await until('socket', () => sock);

function rawSet(w, h, n) {
  return Array.from({ length: n }, (_, k) => {
    const b = Buffer.alloc(5 + w * h * 1.5);
    b.set([4, w & 0xff, w >> 8, h & 0xff, h >> 8]);
    for (let i = 5; i < b.length; i++) b[i] = (i * 13 + k * 29 + (i >> 10)) & 255;
    return b;
  });
}

// Chromium's cores over the window, and pictures it took a second.
async function measure(messages, fps, mode) {
  await page.eval(`P.mode = '${mode}'; true`);
  let i = 0;
  const timer = messages && setInterval(() => { if (sock.bufferedAmount < 8e6) sock.send(messages[i++ % messages.length]); }, 1000 / fps);
  await sleep(1500);
  const f0 = await page.eval('P.frames');
  const c0 = cpuNow({ chromium: [chromium.root] });
  const t0 = Date.now();
  await sleep(opts.seconds * 1000);
  const f1 = await page.eval('P.frames');
  const c1 = cpuNow({ chromium: [chromium.root] });
  const secs = (Date.now() - t0) / 1000;
  if (timer) clearInterval(timer);
  await sleep(800);
  return { rate: (f1 - f0) / secs, cores: (c1.chromium - c0.chromium) / secs };
}

const idle = await measure(null, 0, 'frames');
console.log(`idle page: ${idle.cores.toFixed(2)} cores; load ${loadAverage()}`);
console.log('| picture | form | asked/s | taken/s | cores | ms per picture (idle taken off) | load |');
console.log('|---|---|---|---|---|---|---|');
const row = (size, form, fps, r) => console.log(`| ${size} | ${form} | ${fps} | ${r.rate.toFixed(1)} | ${r.cores.toFixed(2)} | `
  + `${(1000 * (r.cores - idle.cores) / r.rate).toFixed(1)} | ${loadAverage()} |`);
for (const [w, h] of [[1280, 720], [1920, 1080]]) {
  const size = `${w}x${h}`;
  const raw = rawSet(w, h, 4);
  for (const fps of [30, 60]) {
    row(size, 'WebSocket only', fps, await measure(raw, fps, 'carry'));
    row(size, 'raw I420', fps, await measure(raw, fps, 'frames'));
  }
  stored.length = 0;
  await page.eval('P.stored = 0; true');
  sock.send(JSON.stringify({ w, h, n: 90, kbps: Math.round((16000 * w * h) / 1e6) }));
  await until('VP8 frames', async () => {
    const made = await page.eval('P.stored');
    return made > 0 && stored.length >= made;
  }, 120000);
  log(`${size}: ${stored.length} VP8 frames, ${(stored.reduce((a, b) => a + b.length, 0) / stored.length / 1024).toFixed(0)} KiB each`);
  const vp8 = stored.slice();
  for (const fps of [30, 60]) row(size, 'VP8 decoded', fps, await measure(vp8, fps, 'frames'));
}
chromium.child.kill('SIGKILL');
process.exit(0);
