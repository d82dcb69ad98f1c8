// Sound against picture at a share's receiver: build/flash_beep flashes a window white and starts
// a tone in the same instant; Debian's Chromium shares that window with its sound through the
// integration script and the capture host, sends the stream over a peer connection to a receiver
// in the same page (tests/fixtures/sync/room.html), and both sides note when each flash is shown
// and when its sound is played. Needs a display, a sound server (scripts/audio-kit) and a network
// namespace with a route (tests/integration/run-sync), since WebRTC finds no candidates on
// loopback alone.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { build, jpegColour, list, repo, sleep, start, startHost, waitFor } from './capture-helpers.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const PAGE = readFileSync(join(repo, 'tests', 'fixtures', 'sync', 'room.html'));
const INJECT = readFileSync(join(build, 'pages', 'inject.js'), 'utf8');
const TITLE = 'Sincronia';
export const PERIOD_MS = 1500;

// The page on the origin the capture host's talvoro.json names (capture-helpers' ORIGIN).
// The room page, and the shell's stand-in with its real picker on the same origin (the capture
// host lets in the room's origin and the program's own pages only).
const SHELL_FILES = {
  '/__shell/standin.html': [join(repo, 'tests', 'fixtures', 'shell', 'index.html'), 'text/html'],
  '/__shell/picker.js': [join(repo, 'pages', 'picker.js'), 'text/javascript'],
};
function servePage() {
  const server = http.createServer((req, res) => {
    const shell = SHELL_FILES[new URL(req.url, 'http://x').pathname];
    res.writeHead(200, { 'content-type': `${shell ? shell[1] : 'text/html'}; charset=utf-8`, 'cache-control': 'no-store' });
    res.end(shell ? readFileSync(shell[0]) : PAGE);
  });
  return new Promise((r, f) => {
    server.once('error', f);
    server.listen(8080, '127.0.0.1', () => r(server));
  });
}

// The receiving browser plays into a sink of its own, so that what that sink plays is what a
// participant hears, and nothing else.
const EAR_SINK = 'sync_ear';
function earSink() {
  const sinks = execFileSync('pactl', ['list', 'short', 'sinks'], { encoding: 'utf8' });
  if (!sinks.split('\n').some((l) => l.split('\t')[1] === EAR_SINK)) {
    execFileSync('pactl', ['load-module', 'module-null-sink', `sink_name=${EAR_SINK}`, 'rate=48000', 'channels=2']);
  }
}

function startFlasher() {
  const child = spawn(join(build, 'flash_beep'), ['--title', TITLE, '--period', String(PERIOD_MS), '--flash', '200', '--beep', '200'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const flashes = [];
  let ready;
  const isReady = new Promise((r) => { ready = r; });
  createInterface({ input: child.stdout }).on('line', (l) => {
    const [word, value] = l.split(' ');
    if (word === 'ready') ready();
    else if (word === 'flash') flashes.push(Number(value));
  });
  return {
    flashes,
    ready: isReady,
    async stop() {
      child.stdin.end();
      if (child.exitCode === null && child.signalCode === null) await new Promise((r) => child.once('exit', r));
    },
  };
}

// What leaves the receiver's sink, as a listener hears it: the onsets (CLOCK_MONOTONIC ms) in its
// monitor, recorded in blocks of about 5 ms, each sample's instant counted back from the moment
// its block was read. The recorder runs in a process group of its own: beside the flashing window
// (a sibling in this one) it would look like a pipeline relaying that window's sound, which a
// share leaves out.
function startEar() {
  earSink();
  const child = spawn('parec', ['-d', `${EAR_SINK}.monitor`, '--raw', '--format=float32le', '--rate=48000', '--channels=1',
    '--latency-msec=5', '--client-name=sync-ear'], { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  const onsets = [];
  let quiet = 0;
  let rest = Buffer.alloc(0);
  child.stdout.on('data', (chunk) => {
    const now = Number(process.hrtime.bigint()) / 1e6;
    const data = Buffer.concat([rest, chunk]);
    const frames = Math.floor(data.length / 4);
    rest = data.subarray(frames * 4);
    for (let i = 0; i < frames; i++) {
      if (Math.abs(data.readFloatLE(i * 4)) > 0.075) {
        if (quiet >= 9600) onsets.push(now - ((frames - i) * 1000) / 48000);
        quiet = 0;
      } else {
        quiet++;
      }
    }
  });
  return {
    onsets,
    async stop() {
      child.kill();
      if (child.exitCode === null && child.signalCode === null) await new Promise((r) => child.once('exit', r));
    },
  };
}

// performance.now() of the page against CLOCK_MONOTONIC (Chromium's clock on Linux): the
// reading with the shortest round trip of a few.
async function pageClock(page) {
  let best = null;
  for (let i = 0; i < 8; i++) {
    const t0 = Number(process.hrtime.bigint()) / 1e6;
    const p = await page.evaluate(() => performance.now());
    const t1 = Number(process.hrtime.bigint()) / 1e6;
    if (!best || t1 - t0 < best.rtt) best = { rtt: t1 - t0, offset: (t0 + t1) / 2 - p };
  }
  return best;
}

export const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  if (!v.length) return null;
  const m = Math.floor(v.length / 2);
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};
const quantile = (xs, q) => {
  const v = [...xs].sort((a, b) => a - b);
  return v.length ? v[Math.min(v.length - 1, Math.floor(q * v.length))] : null;
};

// Pairs each flash with the first picture that follows it (in the source's clock) within most of a
// period, and that picture with the sound onset nearest to it within half a period either way, so
// that a late receiver still pairs each picture with its own sound; flashes missing either are
// left out.
function pair(flashes, pictures, sounds, offset) {
  const out = [];
  for (const f of flashes) {
    const p = pictures.find((t) => t + offset >= f - 50 && t + offset < f + PERIOD_MS - 150);
    if (p == null) continue;
    let s = null;
    for (const t of sounds) if (Math.abs(t - p) < PERIOD_MS / 2 && (s == null || Math.abs(t - p) < Math.abs(s - p))) s = t;
    if (s != null) out.push({ picture: p + offset - f, sound: s + offset - f });
  }
  return out;
}

function summary(pairs) {
  const offsets = pairs.map((x) => x.sound - x.picture);
  return {
    n: pairs.length,
    offset: median(offsets),
    p10: quantile(offsets, 0.1),
    p90: quantile(offsets, 0.9),
    min: offsets.length ? Math.min(...offsets) : null,
    max: offsets.length ? Math.max(...offsets) : null,
    picture: median(pairs.map((x) => x.picture)),
    sound: median(pairs.map((x) => x.sound)),
    offsets,
  };
}

// Each flash on its way through the sender's page, run before the integration script: its sound
// in the share's audio messages as they arrive (each sample's instant counted back from the
// message's last one) and in the blocks the audio graph plays; its picture out of the decoder
// and into the shared track.
const PROBES = `(() => {
  const arrivals = [];
  window.__soundArrivals = arrivals;
  let quiet = 0;
  const onMessage = (ev) => {
    if (typeof ev.data === 'string' || !ev.data.byteLength || new Uint8Array(ev.data, 0, 1)[0] !== 2) return;
    const now = performance.now();
    const frames = Math.floor((ev.data.byteLength - 1) / 8);
    const view = new DataView(ev.data, 1);
    for (let i = 0; i < frames; i++) {
      if (Math.abs(view.getFloat32(i * 8, true)) > 0.075) {
        if (quiet >= 9600) arrivals.push(now - ((frames - i) * 1000) / 48000);
        quiet = 0;
      } else {
        quiet++;
      }
    }
  };
  const rendered = [];
  window.__soundRendered = rendered;
  let quietOut = 0;
  const make = AudioContext.prototype.createScriptProcessor;
  AudioContext.prototype.createScriptProcessor = function (...a) {
    const node = make.apply(this, a);
    const ctx = this;
    let handler = null;
    // The share's own handler fills the block; the onset is looked for in what it wrote.
    Object.defineProperty(node, 'onaudioprocess', { get: () => handler, set: (h) => { handler = h; } });
    node.addEventListener('audioprocess', (ev) => {
      if (handler) handler.call(node, ev);
      const now = performance.now();
      const ahead = (ev.playbackTime - ctx.currentTime) * 1000;
      const out = ev.outputBuffer.getChannelData(0);
      for (let i = 0; i < out.length; i++) {
        if (Math.abs(out[i]) > 0.075) {
          if (quietOut >= 9600) rendered.push(now + ahead + (i * 1000) / 48000);
          quietOut = 0;
        } else {
          quietOut++;
        }
      }
    });
    return node;
  };
  // Pictures as they come out of the share's decoder (VP8 or JPEG) and as they go into the shared
  // track: the first bright one after dark ones.
  const probe = new OffscreenCanvas(4, 4).getContext('2d', { willReadFrequently: true });
  const brightness = (frame) => {
    const w = frame.displayWidth;
    const h = frame.displayHeight;
    probe.drawImage(frame, w / 4, h / 4, w / 2, h / 2, 0, 0, 4, 4);
    const px = probe.getImageData(0, 0, 4, 4).data;
    let sum = 0;
    for (let i = 0; i < px.length; i += 4) sum += px[i] + px[i + 1] + px[i + 2];
    return sum / 16 / 3;
  };
  const onsets = (list) => {
    let bright = false;
    return (frame) => {
      const lit = brightness(frame) > 128;
      if (lit && !bright) list.push(performance.now());
      bright = lit;
    };
  };
  const decoded = [];
  window.__pictureDecoded = decoded;
  const onDecoded = onsets(decoded);
  if (window.VideoDecoder) {
    const Native = VideoDecoder;
    window.VideoDecoder = class extends Native {
      constructor(init) {
        super({ ...init, output: (frame) => { onDecoded(frame); init.output(frame); } });
      }
    };
  }
  if (window.ImageDecoder) {
    const decode = ImageDecoder.prototype.decode;
    ImageDecoder.prototype.decode = function (...a) {
      return decode.apply(this, a).then((r) => { onDecoded(r.image); return r; });
    };
  }
  const written = [];
  window.__pictureWritten = written;
  const onWritten = onsets(written);
  const write = WritableStreamDefaultWriter.prototype.write;
  WritableStreamDefaultWriter.prototype.write = function (chunk) {
    if (chunk instanceof VideoFrame) onWritten(chunk);
    return write.apply(this, arguments);
  };
  const add = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function (type, ...rest) {
    if (type === 'message' && !this.syncProbe) {
      this.syncProbe = true;
      add.call(this, 'message', onMessage);
    }
    return add.call(this, type, ...rest);
  };
})();`;

// One measured share: `inject` is the integration script to run (the build's by default).
// Resolves with, for the sender's stream and the receiver's: the median sound-minus-picture
// offset (ms, positive: the sound comes late), its spread, and the median latency of each from
// the flash.
export async function measureSync({ inject = INJECT, warmupMs = 15000, flashes = 15, log = () => {} } = {}) {
  const cleanups = [];
  try {
    const server = await servePage();
    cleanups.push(() => new Promise((r) => { server.closeAllConnections(); server.close(r); }));
    const host = await startHost();
    cleanups.push(() => host.stop());
    const flasher = startFlasher();
    cleanups.push(() => flasher.stop());
    await flasher.ready;
    const ear = startEar();
    cleanups.push(() => ear.stop());
    const browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      // Playwright mutes the browser by default; the receiver's sound is to be heard.
      ignoreDefaultArgs: ['--mute-audio'],
      env: { ...process.env, PULSE_SINK: EAR_SINK },
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
        '--disable-renderer-backgrounding', '--disable-background-timer-throttling'],
    });
    cleanups.push(() => browser.close());
    const top = await browser.newPage();
    const errors = [];
    top.on('pageerror', (e) => errors.push(e.message));
    await top.addInitScript(PROBES + inject);
    const q = new URLSearchParams({ room: 'http://127.0.0.1:8080/room.html', key: host.key });
    await top.goto(`http://127.0.0.1:8080/__shell/standin.html?${q}`);
    // The room's own code runs in its frame; the picker is the shell's, over the window.
    let page = null;
    await waitFor(() => (page = top.frames().find((f) => f.url().endsWith('/room.html'))), 10000);
    await page.waitForLoadState('load');
    const started = page.evaluate(() => window.syncStart());
    const tile = top.locator('[data-pick="1"]', { hasText: TITLE });
    await tile.click();
    await top.getByRole('button', { name: 'Compartilhar', exact: true }).click();
    await started;
    const state = await page.evaluate(() => [window.__sync.state, window.__sync.error]);
    if (state[0] !== 'running') throw new Error(`the share did not start: ${state[1]} ${errors.join('; ')}`);
    // The receiver's lip sync needs the senders' reports (sound's come every few seconds) and
    // moves its delays step by step.
    await sleep(warmupMs);
    const clock = await pageClock(page);
    const from = flasher.flashes.length;
    await waitFor(() => flasher.flashes.length >= from + flashes + 1, (flashes + 5) * PERIOD_MS, 100);
    await sleep(PERIOD_MS);
    const seen = await page.evaluate(() => ({ ...window.__sync, arrivals: window.__soundArrivals, rendered: window.__soundRendered, written: window.__pictureWritten,
      decoded: window.__pictureDecoded,
      latency: window.__sync.latency }));
    const measured = flasher.flashes.slice(from, from + flashes);
    const sides = {};
    for (const side of ['sent', 'received']) {
      sides[side] = summary(pair(measured, seen[side].picture, seen[side].sound, clock.offset));
    }
    // At the receiver the sound is what leaves the sink; the page's own tap of the received track
    // (an audio context behind a buffer of its own) is kept beside it.
    sides.receivedTap = sides.received;
    sides.received = summary(pair(measured, seen.received.picture, ear.onsets.map((t) => t - clock.offset), clock.offset));
    // The sender's page, step by step: the picture decoded and put into the track, the sound
    // arrived and played out of the processor (medians, ms after the flash).
    const at = (list) => median(pair(measured, list, list, clock.offset).map((x) => x.sound));
    const steps = {
      pictureDecoded: at(seen.decoded), pictureIntoTrack: at(seen.written),
      soundArrived: at(seen.arrivals), soundIntoTrack: at(seen.rendered),
    };
    // What the capture server's sound lags its pictures by, as they reach the page, and what
    // goes into the peer connection: the sound's lag behind its picture there.
    steps.serverSoundLag = steps.soundArrived - steps.pictureDecoded;
    const intoTrack = pair(measured, seen.written, seen.rendered, clock.offset);
    sides.track = summary(intoTrack);
    sides.steps = steps;
    sides.outputLatency = seen.latency;
    log(JSON.stringify({ clockRtt: clock.rtt, ...sides }));
    return { ...sides, errors, clockRtt: clock.rtt };
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* the rest still ends */ }
    }
  }
}

// The capture host alone, read by a plain WebSocket client: how long after each flash its
// picture (JPEG) and its sound reach the client, in ms.
export async function measureServerLag({ flashes = 15, warmupMs = 3000 } = {}) {
  const cleanups = [];
  try {
    const host = await startHost();
    cleanups.push(() => host.stop());
    const flasher = startFlasher();
    cleanups.push(() => flasher.stop());
    await flasher.ready;
    const { reply } = await list({ closeAfter: 0 });
    const win = (reply.windows || []).find((w) => w.title === TITLE);
    if (!win) throw new Error(`no window ${TITLE} in ${JSON.stringify(reply)}`);
    const now = () => Number(process.hrtime.bigint()) / 1e6;
    const pictures = [];
    const sounds = [];
    let bright = false;
    let quiet = 0;
    const share = await start('window', String(win.id), {
      onPicture: (p) => {
        const at = now();
        if (p.tag === 1) {
          const lit = jpegColour(p.jpeg).rgb[0] > 128;
          if (lit && !bright) pictures.push(at);
          bright = lit;
        } else if (p.tag === 2) {
          const frames = Math.floor(p.jpeg.length / 8);
          for (let i = 0; i < frames; i++) {
            if (Math.abs(p.jpeg.readFloatLE(i * 8)) > 0.075) {
              if (quiet >= 9600) sounds.push(at - ((frames - i) * 1000) / 48000);
              quiet = 0;
            } else {
              quiet++;
            }
          }
        }
      },
    });
    cleanups.push(async () => { share.ws.terminate(); await share.ended; });
    const r = await share.replied;
    if (!r || !r.ok || !r.audio) throw new Error(`share refused: ${JSON.stringify(r)}`);
    await sleep(warmupMs);
    const from = flasher.flashes.length;
    await waitFor(() => flasher.flashes.length >= from + flashes + 1, (flashes + 5) * PERIOD_MS, 100);
    await sleep(PERIOD_MS);
    const pairs = pair(flasher.flashes.slice(from, from + flashes), pictures, sounds, 0);
    return summary(pairs);
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* the rest still ends */ }
    }
  }
}

export function loadAverage() {
  return readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}
