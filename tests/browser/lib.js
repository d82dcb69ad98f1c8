'use strict';
// Shared harness for the browser suite: Debian's Chromium through playwright-core, static servers
// for the shell pages and the room fixture, a bridge double, a media-device stub and a scripted
// capture server on the fixed port the integration script dials.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { WebSocketServer } = require('ws');
const { sendFile } = require('../fixtures/send-file.cjs');

const ROOT = path.resolve(__dirname, '..', '..');
const PAGES = path.join(ROOT, 'pages');
const ROOM = path.join(ROOT, 'tests', 'fixtures', 'room');
const ARTIFACTS = path.join(ROOT, 'tests', 'artifacts');
// The integration script as the program serves and registers it: joined from pages/inject/ by
// the build into <build>/pages/inject.js.
const BUILD = path.resolve(ROOT, process.env.TALVORO_BUILD || 'build');
const BUILT_INJECT = path.join(BUILD, 'pages', 'inject.js');
if (!fs.existsSync(BUILT_INJECT)) {
  throw new Error(`tests/browser: ${BUILT_INJECT} is missing; build first (cmake --build ${BUILD} --target talvoro)`);
}
const INJECT = fs.readFileSync(BUILT_INJECT, 'utf8');
// In tests the shell pages are served at http://talvoro/ (a host-resolver rule), which carries the
// shell host name the integration script looks for.
const SHELL = 'http://talvoro';
const CAPTURE_PORT = 18772;
// The stand-in of the shell's page for the share tests: the shell's real picker over a room
// frame that fills the window (tests/fixtures/shell/index.html), served as /standin.html.
const STANDIN = path.join(ROOT, 'tests', 'fixtures', 'shell', 'index.html');
// The capture key the stand-in and the bridge double hand the picker, and the scripted
// capture server checks tickets with.
const TEST_KEY = 'c0ffee'.repeat(10) + 'c0de';

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

// The shell pages get a server of their own; Chromium resolves the shell host name to it, so the
// shell page and the room frames are all loopback documents.
let shellServer = null;
function serveShell() {
  if (shellServer) return shellServer;
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname.replace(/^\//, '') || 'index.html';
    const base = path.basename(name);
    const file = base === 'inject.js' ? BUILT_INJECT : base === 'standin.html' ? STANDIN : path.join(PAGES, base);
    if (!fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)], 'cache-control': 'no-store' });
    res.end(fs.readFileSync(file));
  });
  shellServer = new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    server.unref();
    resolve(server.address().port);
  }));
  return shellServer;
}

async function launch() {
  const shellPort = await serveShell();
  // launch() gives every run a fresh temporary --user-data-dir of its own.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
      `--unsafely-treat-insecure-origin-as-secure=${SHELL}`,
      `--host-resolver-rules=MAP talvoro 127.0.0.1:${shellPort}`,
    ],
  });
}

// Serves the room fixture on 127.0.0.1 (any free port). /go?to=URL redirects, for origin tests.
function serveRoom() {
  const hits = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    hits.push(url.pathname + url.search);
    // The shell's stand-in on the room's own origin, for a real capture host, which lets only
    // the room's origin and the program's own pages in.
    if (url.pathname === '/__shell/standin.html' || url.pathname === '/__shell/picker.js') {
      const file = url.pathname.endsWith('.js') ? path.join(PAGES, 'picker.js') : STANDIN;
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)], 'cache-control': 'no-store' });
      res.end(fs.readFileSync(file));
      return;
    }
    if (url.pathname === '/go') {
      res.writeHead(302, { location: url.searchParams.get('to') });
      res.end();
      return;
    }
    sendFile(ROOM, url.pathname, res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        port,
        url: `http://127.0.0.1:${port}`,
        other: `http://localhost:${port}`,
        hits,
        close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
      });
    });
  });
}

// Page-side double of window.talvoroBridge (see pages/BRIDGE.md). Only in shell documents.
function bridgeDouble(cfg) {
  if (location.hostname !== 'talvoro') return;
  const log = [];
  const listeners = {};
  const state = {
    settings: cfg.settings, getError: cfg.getError || null, saveError: null, maxResult: true, maxError: null, autoEmit: true,
  };
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const emit = (name, payload) => (listeners[name] || []).forEach((h) => h({ event: name, payload: copy(payload) }));
  window.__bridge = { log, state, emit };
  // Every member reaches its state through `this`, as a real bridge object may: a page that calls
  // one detached from its object fails here as it would there.
  const win = {
    log,
    minimize() { this.log.push(['minimize']); },
    close() { this.log.push(['close']); },
    startDragging() { this.log.push(['startDragging']); },
  };
  window.talvoroBridge = {
    core: {
      log,
      state,
      invoke(cmd, args) {
        this.log.push(['invoke', cmd, copy(args)]);
        const st = this.state;
        if (cmd === 'get_settings') return st.getError ? Promise.reject(st.getError) : Promise.resolve(copy(st.settings));
        if (cmd === 'save_settings') {
          if (st.saveError) return Promise.reject(st.saveError);
          st.settings = copy(args.incoming);
          if (st.autoEmit) setTimeout(() => emit('settings-changed', st.settings), 0);
          return Promise.resolve(null);
        }
        if (cmd === 'capture_access') return Promise.resolve({ key: cfg.key, listening: st.listening !== false });
        if (cmd === 'toggle_maximize') {
          return st.maxError ? Promise.reject(st.maxError) : Promise.resolve(st.maxResult);
        }
        return Promise.reject(`Command ${cmd} not found`);
      },
    },
    event: {
      listeners,
      listen(name, handler) {
        (this.listeners[name] = this.listeners[name] || []).push(handler);
        return Promise.resolve(() => {});
      },
    },
    window: { getCurrentWindow: () => win },
  };
}

// Replaces the browser's own device functions (before the integration script keeps them) with
// controllable ones. window.__media: devices, calls (constraints seen), fail rules, delays.
function mediaStub(cfg) {
  const host = location.hostname;
  if (!host || !(cfg.hosts || []).includes(host)) return;
  if (cfg.none) {
    Object.defineProperty(Navigator.prototype, 'mediaDevices', { get: () => undefined, configurable: true });
    return;
  }
  const md = navigator.mediaDevices;
  if (!md) return;
  const realGum = md.getUserMedia.bind(md);
  const m = {
    devices: cfg.devices || [],
    labelledAfterGum: cfg.labelledAfterGum || null,
    calls: [],
    enumCalls: 0,
    failIds: {},      // requested audio id -> error name
    failAll: cfg.failAll || null, // error name for every request
    enumFail: !!cfg.enumFail,
    videoOnlyIds: {}, // requested audio id -> answered with a video track alone
    videoDelayMs: 0,  // camera probe delay
    videoFail: null,
    opened: [],       // streams handed out
  };
  window.__media = m;
  const wantedId = (c) => {
    const a = c && c.audio;
    if (!a || typeof a !== 'object' || a.deviceId == null) return a ? '' : null;
    const d = a.deviceId;
    return String(typeof d === 'string' ? d : (d.ideal != null ? d.ideal : d.exact));
  };
  md.enumerateDevices = function () {
    m.enumCalls++;
    if (m.enumFail) return Promise.reject(new DOMException('enum', 'AbortError'));
    return Promise.resolve(m.devices.map((d) => Object.assign({ groupId: 'g' }, d)));
  };
  md.getUserMedia = function (c) {
    m.calls.push(JSON.parse(JSON.stringify(c === undefined ? null : c)));
    const id = wantedId(c);
    const failName = m.failAll || (id !== null && m.failIds[id]) || (c && c.video && !c.audio && m.videoFail);
    if (failName) return Promise.reject(new DOMException('stub ' + id, failName));
    const videoOnly = id !== null && m.videoOnlyIds[id];
    const open = () => realGum({ audio: !videoOnly && !!(c && c.audio), video: videoOnly || !!(c && c.video) }).then((s) => {
      m.opened.push(s);
      if (m.labelledAfterGum) m.devices = m.labelledAfterGum;
      return s;
    });
    if (c && c.video && !c.audio && m.videoDelayMs) {
      return new Promise((r) => setTimeout(r, m.videoDelayMs)).then(open);
    }
    return open();
  };
}

// Records what the share client decodes, paints and plays, without touching its code: decode starts
// (ImageDecoder or createImageBitmap, with the JPEG's byte size), binary arrivals, pictures handed to
// the video track (a canvas draw or a frame written to a track generator, with the size the track
// carries, and with `colours` set its centre colour) and the script processor's output. While `hold`
// is set, decodes do not finish until release(); release({ newestFirst: true }) lets the youngest
// finish first. VP8: every VideoDecoder made (`decoders`), the chunks fed to each (`chunks`) and every
// frame it put out (`frames`, to check each was closed).
function shareProbe() {
  const held = [];
  const probe = {
    arrivals: [], decodes: [], paints: [], played: [], processCalls: 0, hold: false,
    colours: false, decoders: [], chunks: [], frames: [],
    // Decoded VP8 frames not closed yet.
    openFrames: () => probe.frames.filter((f) => f.format !== null).length,
    release({ newestFirst = false } = {}) {
      probe.hold = false;
      const list = held.splice(0);
      if (newestFirst) list.reverse();
      // One at a time, each followed by enough turns for the client to take it in, so the order of
      // completion is the order asked for (timers may be faked, so no timer here).
      return list.reduce((p, finish) => p.then(async () => {
        await finish();
        for (let i = 0; i < 50; i++) await null;
      }), Promise.resolve());
    },
  };
  window.__probe = probe;
  const NativeWS = window.WebSocket;
  window.WebSocket = class extends NativeWS {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (ev) => {
        if (typeof ev.data !== 'string') probe.arrivals.push({ t: performance.now(), size: ev.data.byteLength });
      });
    }
  };
  const decode = (size, start) => {
    probe.decodes.push({ t: performance.now(), size });
    const decoding = start();
    if (!probe.hold) return decoding;
    return new Promise((resolve, reject) => held.push(() => decoding.then(resolve, reject)));
  };
  const nativeCib = window.createImageBitmap;
  window.createImageBitmap = function (src, ...rest) {
    if (!(src instanceof Blob)) return nativeCib.call(this, src, ...rest);
    return decode(src.size, () => nativeCib.call(this, src, ...rest));
  };
  if (typeof window.ImageDecoder === 'function') {
    const NativeDecoder = window.ImageDecoder;
    window.ImageDecoder = class extends NativeDecoder {
      constructor(init, ...rest) {
        super(init, ...rest);
        this.probeSize = init && init.data ? init.data.byteLength : 0;
      }

      decode(...args) {
        return decode(this.probeSize, () => super.decode(...args));
      }
    };
  }
  const nativeDraw = CanvasRenderingContext2D.prototype.drawImage;
  const hex = (d) => '#' + Array.from(d.slice(0, 3), (v) => v.toString(16).padStart(2, '0')).join('');
  const centre = (g, w, h) => hex(g.getImageData(w >> 1, h >> 1, 1, 1).data);
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    const out = nativeDraw.apply(this, args);
    // Picker previews live in the document; the share's canvas never does.
    if (!this.canvas.isConnected) {
      const { width: w, height: h } = this.canvas;
      probe.paints.push({ t: performance.now(), w, h, via: 'canvas', ...(probe.colours ? { colour: centre(this, w, h) } : {}) });
    }
    return out;
  };
  if (window.WritableStreamDefaultWriter && window.VideoFrame) {
    const nativeWrite = WritableStreamDefaultWriter.prototype.write;
    WritableStreamDefaultWriter.prototype.write = function (chunk) {
      if (chunk instanceof VideoFrame) {
        const w = chunk.displayWidth;
        const h = chunk.displayHeight;
        let colour;
        if (probe.colours) {
          const g = new OffscreenCanvas(w, h).getContext('2d');
          g.drawImage(chunk, 0, 0);
          colour = centre(g, w, h);
        }
        probe.paints.push({ t: performance.now(), w, h, via: 'generator', ...(colour ? { colour } : {}) });
      }
      return nativeWrite.apply(this, arguments);
    };
  }
  if (typeof window.VideoDecoder === 'function') {
    const NativeVideoDecoder = window.VideoDecoder;
    window.VideoDecoder = class extends NativeVideoDecoder {
      constructor(init) {
        const index = probe.decoders.length;
        super({
          output: (frame) => {
            probe.frames.push(frame);
            init.output(frame);
          },
          error: (e) => {
            probe.decoders[index].error = e.name;
            init.error(e);
          },
        });
        probe.decoders.push({ decoder: this, error: null });
      }

      decode(chunk) {
        probe.chunks.push({ decoder: probe.decoders.findIndex((d) => d.decoder === this), type: chunk.type, size: chunk.byteLength });
        return super.decode(chunk);
      }
    };
  }
  const nativeCsp = AudioContext.prototype.createScriptProcessor;
  AudioContext.prototype.createScriptProcessor = function (...args) {
    const node = nativeCsp.apply(this, args);
    let handler = null;
    Object.defineProperty(node, 'onaudioprocess', {
      get: () => handler,
      set(fn) {
        handler = fn;
        node.addEventListener('audioprocess', (ev) => {
          fn.call(node, ev);
          probe.processCalls++;
          const l = ev.outputBuffer.getChannelData(0);
          const r = ev.outputBuffer.getChannelData(1);
          for (let i = 0; i < l.length; i++) if (l[i] !== 0 || r[i] !== 0) probe.played.push(l[i], r[i]);
        });
      },
    });
    return node;
  };
}

// One init script, in this order, like the shell's document-creation script would see it.
// `extra`: [function, argument] pairs that change the page platform just before the script runs.
function initScript({ settings, getError, media, probe, extra } = {}) {
  let s = '';
  s += `(${bridgeDouble})(${JSON.stringify({ settings: settings || { server_url: '', start_mode: 'off', audio_device: '' }, getError, key: TEST_KEY })});\n`;
  for (const m of media || []) s += `(${mediaStub})(${JSON.stringify(m)});\n`;
  if (probe) s += `(${shareProbe})();\n`;
  for (const [fn, arg] of extra || []) s += `(${fn})(${JSON.stringify(arg === undefined ? null : arg)});\n`;
  return s + INJECT;
}

async function newContext(browser, opts = {}) {
  const context = await browser.newContext({ viewport: opts.viewport || { width: 1280, height: 720 } });
  await context.addInitScript({ content: initScript(opts) });
  return context;
}

async function until(fn, { timeout = 5000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function roomFrame(page, prefix) {
  return until(() => page.frames().find((f) => f.url().startsWith(prefix)), { what: `frame ${prefix}` });
}

// Scripted capture server: every connection is queued by its first request's op; the test then
// answers by hand, and can misbehave at will.
// A raw I420 picture message of one colour, converted as the capture server does (BT.601
// limited range): tag 4, width and height as little-endian 16 bits, the Y, U and V planes.
// `planeBytes` other than the planes' size makes a message whose sizes do not add up.
function rawPicture(width, height, [r, g, b], planeBytes = width * height * 1.5) {
  const y = 0.299 * r + 0.587 * g + 0.114 * b;
  const luma = Math.round(16 + (219 * y) / 255);
  const u = Math.round(128 + (224 * (b - y)) / 1.772 / 255);
  const v = Math.round(128 + (224 * (r - y)) / 1.402 / 255);
  const msg = Buffer.alloc(5 + planeBytes, luma);
  msg.set([4, width & 0xff, width >> 8, height & 0xff, height >> 8]);
  const at = (n) => Math.min(msg.length, 5 + n);
  const quarter = (width * height) / 4;
  msg.fill(u, at(width * height), at(width * height + quarter));
  msg.fill(v, at(width * height + quarter), at(width * height + 2 * quarter));
  return msg;
}

const hmac = (text) => crypto.createHmac('sha256', TEST_KEY).update(text).digest('hex');

// The request's ticket as the real server reads it: { good, nonce, use }, `good` when its MAC
// is right for the request under the test key and it has not expired.
function readTicket(request) {
  const parts = String((request && request.ticket) || '').split('.');
  if (parts.length !== 3) return { good: false };
  const [expiry, nonce, mac] = parts;
  const use = request.op === 'start' ? 'start' : 'list';
  const kind = use === 'start' ? String(request.kind) : '';
  const id = use === 'start' ? String(request.id) : '';
  const good = mac === hmac([use, kind, id, expiry, nonce].join('\n')) && Number(expiry) > Date.now();
  return { good, nonce, use };
}

function withProof(obj, ticket) {
  if (!obj || typeof obj !== 'object' || Array.isArray(obj) || 'proof' in obj || !ticket || !ticket.nonce) {
    if (obj && obj.proof === null) {
      const copy = { ...obj };
      delete copy.proof;
      return copy;
    }
    return obj;
  }
  if (obj.op === 'thumb' || obj.op === 'activity') return obj;
  return { ...obj, proof: hmac(`proof\n${ticket.nonce}`) };
}

// Opens the stand-in shell page with the room at `roomUrl`; resolves with { page, frame }.
// `key` and `at` (a room server's address, whose /__shell/ serves the stand-in) for a real host.
async function openStandin(context, roomUrl, { listening = true, key = TEST_KEY, at = null } = {}) {
  const page = await context.newPage();
  const q = new URLSearchParams({ room: roomUrl, key, listening: listening ? '1' : '0' });
  await page.goto(at ? `${at}/__shell/standin.html?${q}` : `${SHELL}/standin.html?${q}`);
  const frame = await roomFrame(page, roomUrl.replace(/[?#].*$/, ''));
  await frame.waitForLoadState('load');
  return { page, frame };
}

// One handle for a share test: the room frame's own state (evaluate, click) and the window's
// input, picker, clock and events, as a user sees one window.
const WINDOW_MEMBERS = new Set(['getByRole', 'getByText', 'keyboard', 'mouse', 'clock', 'screenshot', 'on',
  'once', 'off', 'close', 'context', 'frames', 'mainFrame', 'bringToFront', 'waitForTimeout', 'viewportSize']);
function roomView(page, frame) {
  return new Proxy(frame, {
    get(target, prop) {
      if (prop === 'top') return page;
      if (prop === 'room') return frame;
      // The picker's pieces are the window's; every other element the room's.
      if (prop === 'locator') {
        return (selector, ...rest) => (/data-pick|data-asks|2147483646/.test(selector) ? page : frame).locator(selector, ...rest);
      }
      const owner = WINDOW_MEMBERS.has(prop) ? page : target;
      const v = owner[prop];
      return typeof v === 'function' ? v.bind(owner) : v;
    },
  });
}

async function startCapture() {
  // Another program's tests may hold the port for a moment; wait a little before giving up.
  let wss;
  for (let attempt = 0; ; attempt++) {
    wss = new WebSocketServer({ host: '127.0.0.1', port: CAPTURE_PORT, perMessageDeflate: false });
    const err = await new Promise((resolve) => {
      wss.once('listening', () => resolve(null));
      wss.once('error', resolve);
    });
    if (!err) break;
    wss.close();
    if (err.code !== 'EADDRINUSE') throw err;
    if (attempt >= 20) {
      throw new Error(`127.0.0.1:${CAPTURE_PORT} is taken by another process; the share tests need it (stop that process and rerun)`);
    }
    await new Promise((r) => setTimeout(r, 500));
  }
  const queues = { list: [], start: [] };
  const waiters = { list: [], start: [] };
  wss.on('connection', (ws, req) => {
    const conn = {
      ws,
      origin: req.headers.origin,
      request: null,
      closed: new Promise((r) => ws.once('close', r)),
      // A reply object gets the proof of the ticket it answers, as the real server's does,
      // unless it names its own (`proof: null` leaves it out).
      json: (obj) => ws.send(typeof obj === 'string' ? obj : JSON.stringify(withProof(obj, conn.ticket))),
      video: (jpeg) => ws.send(Buffer.concat([Buffer.from([1]), jpeg])),
      vp8: (frame) => ws.send(Buffer.concat([Buffer.from([3]), frame])),
      i420: (width, height, rgb, planeBytes) => ws.send(rawPicture(width, height, rgb, planeBytes)),
      audio: (floats, extra = 0) => {
        const b = Buffer.alloc(1 + floats.length * 4 + extra);
        b[0] = 2;
        floats.forEach((v, i) => b.writeFloatLE(v, 1 + i * 4));
        ws.send(b);
      },
      close: () => ws.terminate(),
    };
    ws.once('message', (data, isBinary) => {
      if (isBinary) return;
      conn.request = JSON.parse(String(data));
      // The request as sent, less its ticket (checked apart: conn.ticket).
      conn.raw = String(data).replace(/,"ticket":"[^"]*"/, '');
      conn.ticket = readTicket(conn.request);
      const op = conn.request.op;
      if (!queues[op]) return;
      const w = waiters[op].shift();
      if (w) w(conn);
      else queues[op].push(conn);
    });
  });
  return {
    next(op, timeout = 5000) {
      if (queues[op].length) return Promise.resolve(queues[op].shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no ${op} request within ${timeout} ms`)), timeout);
        waiters[op].push((c) => { clearTimeout(timer); resolve(c); });
      });
    },
    pending: (op) => queues[op].length,
    close: () => new Promise((r) => {
      for (const c of wss.clients) c.terminate();
      wss.close(() => r());
    }),
  };
}

// Coloured JPEG pictures made by the browser itself, base64 text and bytes.
async function makeJpegs(browser, specs) {
  const page = await browser.newPage();
  const out = await page.evaluate((items) => items.map(({ w, h, color, text }) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    const grad = g.createLinearGradient(0, 0, w, h);
    grad.addColorStop(0, color);
    grad.addColorStop(1, '#111');
    g.fillStyle = grad;
    g.fillRect(0, 0, w, h);
    g.fillStyle = '#fff';
    g.font = `bold ${Math.round(h / 6)}px sans-serif`;
    g.fillText(text || '', Math.round(w / 12), Math.round(h / 2));
    return c.toDataURL('image/jpeg', 0.85).split(',')[1];
  }), specs);
  await page.close();
  return out.map((b64) => ({ b64, bytes: Buffer.from(b64, 'base64') }));
}

// VP8 streams made by the browser's own encoder. Each stream is { w, h, frames: [{ color, key }] }
// of solid colours; the answer gives each stream's frames as encoded bytes with their kind, checked
// against the key-frame bit of the frame's first byte.
async function makeVp8(browser, streams) {
  const page = await browser.newPage();
  // WebCodecs lives in secure contexts only; the shell origin is one.
  await page.goto(`${SHELL}/index.html`);
  const out = await page.evaluate(async (items) => {
    const result = [];
    for (const { w, h, frames } of items) {
      const chunks = [];
      let failure = null;
      const encoder = new VideoEncoder({
        output: (chunk) => {
          const bytes = new Uint8Array(chunk.byteLength);
          chunk.copyTo(bytes);
          chunks.push({ key: chunk.type === 'key', bytes: Array.from(bytes) });
        },
        error: (e) => { failure = String(e); },
      });
      encoder.configure({ codec: 'vp8', width: w, height: h, bitrate: 4000000, framerate: 30, latencyMode: 'realtime' });
      const c = new OffscreenCanvas(w, h);
      const g = c.getContext('2d');
      frames.forEach(({ color, key }, i) => {
        g.fillStyle = color;
        g.fillRect(0, 0, w, h);
        const frame = new VideoFrame(c, { timestamp: i * 33333 });
        encoder.encode(frame, { keyFrame: !!key });
        frame.close();
      });
      await encoder.flush();
      encoder.close();
      if (failure) throw new Error(failure);
      result.push(chunks);
    }
    return result;
  }, streams);
  await page.close();
  return out.map((chunks, s) => {
    if (chunks.length !== streams[s].frames.length) throw new Error(`VP8 stream ${s}: ${chunks.length} frames encoded`);
    return chunks.map(({ key, bytes }, i) => {
      const buf = Buffer.from(bytes);
      if (key !== ((buf[0] & 1) === 0)) throw new Error(`VP8 stream ${s} frame ${i}: key-frame bit disagrees`);
      if (key !== !!streams[s].frames[i].key && i > 0) throw new Error(`VP8 stream ${s} frame ${i}: key ${key}`);
      return { key, bytes: buf, color: streams[s].frames[i].color, w: streams[s].w, h: streams[s].h };
    });
  });
}

function tmpDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

module.exports = {
  ROOT, PAGES, ROOM, ARTIFACTS, INJECT, SHELL, CAPTURE_PORT, TEST_KEY, STANDIN,
  launch, serveRoom, newContext, until, roomFrame, startCapture, makeJpegs, makeVp8, tmpDir, openStandin, readTicket, roomView,
};
