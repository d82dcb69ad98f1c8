// The share-rate benchmark's driver; start it through bench/share-rate, which gives it a network
// namespace with a veth pair and a private display. Not a test: run by hand, read the table.
//
// Measures, alternating in one run on the same animated 1920x1080 monitor, with and without a
// loopback RTCPeerConnection in the page:
//   talvoro@chromium   the integration script's share path in Debian's Chromium, pictures from
//                      build/talvoro-tela-host (VP8 where the host encodes it, else JPEG)
//   talvoro-jpeg@chromium   the same with the page's VideoDecoder hidden: it does not ask for
//                      VP8 and gets JPEG pictures
//   browser@chromium   Chromium's own getDisplayMedia of the same monitor (the anchor)
//   browser60@chromium the same asked for 60 pictures a second ({frameRate: 60}), to compare
//                      the costs at similar rates; not an anchor
//   talvoro@program    the share path inside the real program build/talvoro (Qt WebEngine)
// Drives each browser over a raw DevTools pipe or socket with only the Page, Runtime and
// Target (attach) domains: a driver that watches the network copies every picture message.
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');
const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');

const opts = { build: 'build', rounds: 3, seconds: 10, warmup: 4, paths: 'talvoro@chromium,talvoro-jpeg@chromium,browser@chromium,talvoro@program', rtc: 'off,on', sound: 'off' };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  const m = /^--(\w+)=(.*)$/.exec(a);
  if (!m || !(m[1] in opts)) {
    console.error(`unknown option ${a}; options: ${Object.keys(opts).map((k) => `--${k}=${opts[k]}`).join(' ')}`);
    process.exit(2);
  }
  opts[m[1]] = typeof opts[m[1]] === 'number' ? Number(m[2]) : m[2];
}
const BUILD = resolve(ROOT, opts.build);
const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (...a) => console.error(new Date().toISOString().slice(11, 19), ...a);

async function until(what, f, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await f();
      if (v) return v;
    } catch (e) { last = e; }
    if (Date.now() > end) throw new Error(`timeout: ${what}${last ? ` (${last.message})` : ''}`);
    await sleep(100);
  }
}

// ---- /proc ----------------------------------------------------------------------------------

function procTable() {
  const table = new Map();
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      table.set(Number(p), { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch { /* gone */ }
  }
  return table;
}

function treeOf(table, root) {
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const [c, v] of table) if (v.ppid === p) walk(c);
  };
  if (table.has(root)) walk(root);
  return out;
}

// CPU seconds of each named group of process trees.
function cpuNow(groups) {
  const table = procTable();
  const out = {};
  for (const [name, roots] of Object.entries(groups)) {
    let ticks = 0;
    for (const r of roots) for (const p of treeOf(table, r)) ticks += table.get(p).ticks;
    out[name] = ticks / TICK;
  }
  return out;
}

function rssMb(root) {
  let kb = 0;
  for (const p of treeOf(procTable(), root)) {
    try {
      kb += Number(/^Rss:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))[1]);
    } catch { /* gone */ }
  }
  return Math.round(kb / 1024);
}

// ---- DevTools ---------------------------------------------------------------------------------

class Cdp {
  constructor(send) {
    this.sendRaw = send;
    this.id = 0;
    this.pending = new Map();
    this.listeners = [];
  }

  receive(text) {
    const msg = JSON.parse(text);
    if (msg.id && this.pending.has(msg.id)) {
      const { ok, fail } = this.pending.get(msg.id);
      this.pending.delete(msg.id);
      if (msg.error) fail(new Error(msg.error.message));
      else ok(msg.result);
    } else if (msg.method) {
      for (const l of this.listeners) l(msg);
    }
  }

  call(method, params = {}, sessionId) {
    const id = ++this.id;
    return new Promise((ok, fail) => {
      this.pending.set(id, { ok, fail });
      this.sendRaw(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
    });
  }
}

// A page (or frame) to evaluate in: session and execution context.
class Target {
  constructor(cdp, sessionId, contextId) {
    Object.assign(this, { cdp, sessionId, contextId });
  }

  async eval(expression, { gesture = false } = {}) {
    const r = await this.cdp.call('Runtime.evaluate', {
      expression, awaitPromise: true, returnByValue: true, userGesture: gesture,
      ...(this.contextId ? { contextId: this.contextId } : {}),
    }, this.sessionId);
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
    return r.result.value;
  }
}

// ---- the pieces -------------------------------------------------------------------------------

const PAGE = readFileSync(join(ROOT, 'bench', 'share-rate-page.html'));
// The integration script as the build joined it from pages/inject/.
const INJECT = readFileSync(join(ROOT, process.env.TALVORO_BUILD || 'build', 'pages', 'inject.js'), 'utf8');
// Variants of the share path in Chromium, for choosing between ways (--paths=...):
//   talvoro-jpeg     JPEG pictures: the page does not ask for VP8
//   talvoro-canvas   without a track generator: pictures drawn on the canvas
//   talvoro-bitmap   JPEG without ImageDecoder: pictures decoded with createImageBitmap
//   talvoro-one, -two, -three   JPEG with at most 1, 2 or 3 pictures decoded at once
//   talvoro-main     the integration script of the branch main (git show main:pages/inject.js, or the
//                    file $TALVORO_MAIN_INJECT, e.g. main's build/pages/inject.js)
// The page asks for VP8 only where it finds VideoDecoder; hiding it before the script runs keeps it to JPEG.
const JPEG_ONLY = 'delete window.VideoDecoder;\n';
const atOnce = (n) => {
  const out = INJECT.replace(/const DECODES_AT_ONCE = \d+;/, `const DECODES_AT_ONCE = ${n};`);
  if (!out.includes(`const DECODES_AT_ONCE = ${n};`)) throw new Error('no DECODES_AT_ONCE in the built inject.js');
  return JPEG_ONLY + out;
};
const VARIANTS = {
  talvoro: () => INJECT,
  'talvoro-jpeg': () => JPEG_ONLY + INJECT,
  'talvoro-canvas': () => `delete window.MediaStreamTrackGenerator;\n${INJECT}`,
  'talvoro-bitmap': () => `${JPEG_ONLY}delete window.ImageDecoder;\n${INJECT}`,
  'talvoro-one': () => atOnce(1),
  'talvoro-two': () => atOnce(2),
  'talvoro-three': () => atOnce(3),
  // Before the script was joined from modules main kept it whole; since then, main's build holds it.
  'talvoro-main': () => (process.env.TALVORO_MAIN_INJECT ? readFileSync(process.env.TALVORO_MAIN_INJECT, 'utf8')
    : execFileSync('git', ['-C', ROOT, 'show', 'main:pages/inject.js'], { encoding: 'utf8' })),
};

// Counts the pictures that reach the page (JPEG or VP8) and those the share client hands to its
// video track (canvas draws and written frames), and which form arrived.
const PAINT_COUNTER = `(() => {
  if (window.__benchPainted) return;
  const c = { count: 0, arrived: 0, bytes: 0, form: null };
  window.__benchPainted = c;
  const onMessage = (ev) => {
    if (typeof ev.data === 'string' || !ev.data.byteLength) return;
    const tag = new Uint8Array(ev.data, 0, 1)[0];
    if (tag !== 1 && tag !== 3) return;
    c.arrived++;
    c.bytes += ev.data.byteLength;
    c.form = tag === 3 ? 'vp8' : 'jpeg';
  };
  const add = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function (type, ...rest) {
    if (type === 'message' && !this.benchCounted) {
      this.benchCounted = true;
      add.call(this, 'message', onMessage);
    }
    return add.call(this, type, ...rest);
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...a) {
    if (this.canvas.width >= 640 && a.length === 3) c.count++;
    return draw.apply(this, a);
  };
  if (window.WritableStreamDefaultWriter && window.VideoFrame) {
    const write = WritableStreamDefaultWriter.prototype.write;
    WritableStreamDefaultWriter.prototype.write = function (chunk) {
      if (chunk instanceof VideoFrame) c.count++;
      return write.apply(this, arguments);
    };
  }
})();`;

function servePage() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(PAGE);
  });
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r({ server, url: `http://127.0.0.1:${server.address().port}/room.html` })));
}

function freePort() {
  return new Promise((r) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => r(port));
    });
  });
}

const children = new Set();
function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}
async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 3000);
  await ended;
  clearTimeout(t);
}
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });
process.on('SIGINT', () => process.exit(130));
process.on('SIGTERM', () => process.exit(143));

function settingsText(url) {
  return `{\n  "server_url": "${url}",\n  "start_mode": "off",\n  "audio_device": ""\n}`;
}

// The capture server for the share path in Chromium: the development host, in a folder of its own
// so that its talvoro.json names the page's origin.
async function startTelaHost(dir, pageUrl) {
  copyFileSync(join(BUILD, 'talvoro-tela-host'), join(dir, 'talvoro-tela-host'));
  execFileSync('chmod', ['+x', join(dir, 'talvoro-tela-host')]);
  writeFileSync(join(dir, 'talvoro.json'), settingsText(new URL(pageUrl).origin + '/'));
  const host = track(spawn(join(dir, 'talvoro-tela-host'), [], { stdio: ['ignore', 'pipe', 'pipe'] }));
  await until('capture host', () => new Promise((r) => {
    const s = net.connect(18772, '127.0.0.1', () => { s.destroy(); r(true); });
    s.on('error', () => r(false));
  }), 5000);
  return host;
}

async function launchChromium(dir, pageUrl, script) {
  const args = [
    '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--ozone-platform=x11', `--user-data-dir=${join(dir, 'profile')}`,
    '--window-position=100,100', '--window-size=1100,700',
    '--autoplay-policy=no-user-gesture-required',
    // The animation covers the browser's window; a covered window would stop drawing its videos.
    '--disable-backgrounding-occluded-windows', '--disable-renderer-backgrounding', '--disable-background-timer-throttling',
    `--auto-select-desktop-capture-source=${process.env.SHARE_RATE_SOURCE || 'Entire screen'}`,
    '--remote-debugging-pipe', 'about:blank',
  ];
  const child = track(spawn('/usr/bin/chromium', args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] }));
  child.stderr.on('data', () => {});
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  const cdp = new Cdp((text) => toBrowser.write(text + '\0'));
  let buf = '';
  fromBrowser.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\0')) >= 0) {
      cdp.receive(buf.slice(0, i));
      buf = buf.slice(i + 1);
    }
  });
  const targetId = await until('page target', async () => {
    const { targetInfos } = await cdp.call('Target.getTargets');
    return targetInfos.find((t) => t.type === 'page')?.targetId;
  });
  const { sessionId } = await cdp.call('Target.attachToTarget', { targetId, flatten: true });
  await cdp.call('Page.enable', {}, sessionId);
  await cdp.call('Page.addScriptToEvaluateOnNewDocument', { source: PAINT_COUNTER + (script ? '\n' + script : '') }, sessionId);
  await cdp.call('Page.navigate', { url: pageUrl }, sessionId);
  const page = new Target(cdp, sessionId, null);
  await until('page loaded', async () => (await page.eval('document.readyState')) === 'complete' && (await page.eval('typeof window.benchStart')) === 'function');
  return { child, root: child.pid, page };
}

async function launchProgram(dir, pageUrl) {
  copyFileSync(join(BUILD, 'talvoro'), join(dir, 'talvoro'));
  execFileSync('chmod', ['+x', join(dir, 'talvoro')]);
  writeFileSync(join(dir, 'talvoro.json'), settingsText(pageUrl));
  const port = await freePort();
  const env = { ...process.env, HOME: dir, XDG_CONFIG_HOME: join(dir, 'config'), XDG_CACHE_HOME: join(dir, 'cache'),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const child = track(spawn(join(dir, 'talvoro'), [], { env, stdio: ['ignore', 'ignore', 'ignore'] }));
  const list = await until('program DevTools', () => new Promise((r, f) => {
    http.get(`http://127.0.0.1:${port}/json/list`, (res) => {
      let s = '';
      res.on('data', (d) => { s += d; });
      res.on('end', () => r(JSON.parse(s)));
    }).on('error', f);
  }).then((l) => l.find((t) => t.type === 'page' && t.url.startsWith('talvoro:')) && l));
  const shell = list.find((t) => t.type === 'page' && t.url.startsWith('talvoro:'));
  const ws = new WebSocket(shell.webSocketDebuggerUrl, { perMessageDeflate: false });
  await new Promise((r, f) => { ws.once('open', r); ws.once('error', f); });
  const cdp = new Cdp((text) => ws.send(text));
  ws.on('message', (d) => cdp.receive(String(d)));
  const contexts = [];
  cdp.listeners.push((m) => {
    if (m.method === 'Runtime.executionContextCreated') contexts.push(m.params.context);
  });
  await cdp.call('Runtime.enable');
  const origin = new URL(pageUrl).origin;
  const page = await until('room frame', async () => {
    const ctx = contexts.filter((c) => c.origin === origin && c.auxData?.isDefault).at(-1);
    if (!ctx) return null;
    const t = new Target(cdp, null, ctx.id);
    return (await t.eval('document.readyState')) === 'complete' && (await t.eval('typeof window.benchStart')) === 'function' && t;
  });
  await page.eval(PAINT_COUNTER);
  return { child, root: child.pid, page, close: () => ws.close() };
}

// Chooses the first monitor in the share picker (the animated one at 0,0).
async function pickFirstMonitor(page) {
  await until('picker', async () => {
    const [state, error] = JSON.parse(await page.eval('JSON.stringify([__bench.state, __bench.error])'));
    if (state === 'failed') throw new Error(error);
    return page.eval("document.querySelectorAll('[data-pick=\"1\"]').length > 0");
  });
  await page.eval("document.querySelectorAll('[data-pick=\"1\"]')[0].click()", { gesture: true });
  await page.eval("[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Compartilhar').click()", { gesture: true });
}

// ---- one measured run -------------------------------------------------------------------------

async function measure(kind, rtc, pageUrl, fixed) {
  const dir = mkdtempSync(join(tmpdir(), 'share-rate-'));
  let host = null;
  let app = null;
  try {
    const [pathName, engine] = kind.split('@');
    if (engine === 'chromium') {
      const own = pathName.startsWith('talvoro');
      if (own) host = await startTelaHost(dir, pageUrl);
      app = await launchChromium(dir, pageUrl, own ? VARIANTS[pathName]() : null);
    } else {
      app = await launchProgram(dir, pageUrl);
    }
    const { page } = app;
    // browser60 asks the browser's own capture for 60 pictures a second instead of its default.
    const askedRate = pathName === 'browser60' ? 60 : 0;
    await page.eval(`benchStart(${rtc}, ${opts.sound === 'on'}, ${askedRate}); true`, { gesture: true });
    if (pathName.startsWith('talvoro')) await pickFirstMonitor(page);
    await until('pictures', async () => {
      const s = await page.eval('JSON.stringify([__bench.state, __bench.error, __bench.previewFrames])');
      const [state, error, frames] = JSON.parse(s);
      if (state === 'failed') throw new Error(error);
      if (frames <= 10) throw new Error(`state ${state}, ${frames} frames shown`);
      return true;
    }, 30000);
    await sleep(opts.warmup * 1000);
    const groups = { browser: [app.root], server: host ? [host.pid] : [], screen: fixed };
    const s0 = await page.eval('benchSample()');
    const c0 = cpuNow(groups);
    const w0 = Date.now();
    await sleep(opts.seconds * 1000);
    const s1 = await page.eval('benchSample()');
    const c1 = cpuNow(groups);
    const secs = (Date.now() - w0) / 1000;
    const rate = (k) => (s1[k] != null && s0[k] != null ? (s1[k] - s0[k]) / ((s1.t - s0.t) / 1000) : null);
    const lat = s1.latencies.sort((a, b) => a - b);
    return {
      cores_browser: (c1.browser - c0.browser) / secs,
      cores_server: (c1.server - c0.server) / secs,
      cores_screen: (c1.screen - c0.screen) / secs,
      arrived_fps: rate('arrived'),
      arrived_mbs: rate('arrivedBytes') == null ? null : rate('arrivedBytes') / 1e6,
      main_busy: rate('lagMs') / 1000,
      painted_fps: rate('painted'),
      shown_fps: rate('previewFrames'),
      track_fps: rate('trackFrames'),
      sent_fps: rate('framesSent'),
      source: s1.source || null,
      form: s1.form || null,
      sound: !!s1.sound,
      received: s1.received || null,
      limitation: s1.limitation || null,
      latency_p50: lat.length ? lat[Math.floor(lat.length / 2)] : null,
      latency_p90: lat.length ? lat[Math.floor(lat.length * 0.9)] : null,
      codes_read: lat.length,
      rss_mb: rssMb(app.root) + (host ? rssMb(host.pid) : 0),
    };
  } finally {
    app?.close?.();
    await stop(app?.child);
    await stop(host);
    // The browser's helpers may still be writing their profile for a moment.
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (e) {
      log(`left ${dir}: ${e.message}`);
    }
  }
}

// ---- the run ----------------------------------------------------------------------------------

const median = (xs) => {
  const v = xs.filter((x) => x != null && !Number.isNaN(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  const m = Math.floor(v.length / 2);
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};
const mode = (xs) => {
  const c = new Map();
  for (const x of xs) if (x) c.set(x, (c.get(x) || 0) + 1);
  return [...c].sort((a, b) => b[1] - a[1])[0]?.[0] || '—';
};

function loadAverage() {
  return readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

const { server, url } = await servePage();
const paths = opts.paths.split(',').filter((p) => p !== 'talvoro@program' || (() => {
  try { readFileSync(join(BUILD, 'talvoro')); return true; } catch { log('no build/talvoro: the program is left out'); return false; }
})());
const rtcs = opts.rtc.split(',').map((x) => x === 'on');

const animator = track(spawn(join(BUILD, 'animated_screen'), ['0', '0'], { stdio: ['ignore', 'pipe', 'inherit'] }));
await new Promise((r) => animator.stdout.once('data', r));
// The X server and the animation are shared by every path; their CPU is shown apart.
const xvfb = process.env.SHARE_RATE_XVFB ? [Number(process.env.SHARE_RATE_XVFB)] : [];
const fixed = [animator.pid, ...xvfb];

const loadBefore = loadAverage();
const results = [];
for (let round = 1; round <= opts.rounds; round++) {
  for (const rtc of rtcs) {
    for (const kind of paths) {
      try {
        const r = await measure(kind, rtc, url, fixed);
        results.push({ kind, rtc, round, ...r });
        log(`round ${round} ${kind} ${rtc ? 'with peer' : 'no peer'}: ${JSON.stringify(r)}`);
      } catch (e) {
        log(`round ${round} ${kind} ${rtc ? 'with peer' : 'no peer'}: FAILED ${e.message}`);
        results.push({ kind, rtc, round, failed: e.message });
      }
    }
  }
}
await stop(animator);
server.close();

const fmt = (v, d = 2) => (v == null ? '—' : Number(v).toFixed(d));
const rows = [];
const summary = {};
for (const rtc of rtcs) {
  for (const kind of paths) {
    const rs = results.filter((r) => r.kind === kind && r.rtc === rtc && !r.failed);
    const m = (k) => median(rs.map((r) => r[k]));
    const s = {
      runs: rs.length, browser: m('cores_browser'), server: m('cores_server'), screen: m('cores_screen'),
      painted: m('painted_fps'), mbs: m('arrived_mbs'), shown: m('shown_fps'), track: m('track_fps'), sent: m('sent_fps'),
      received: mode(rs.map((r) => r.received)), form: mode(rs.map((r) => r.form)), sound: mode(rs.map((r) => (r.sound ? 'yes' : 'no'))), p50: m('latency_p50'), p90: m('latency_p90'), rss: m('rss_mb'),
    };
    s.total = s.browser == null ? null : s.browser + (s.server || 0);
    summary[`${kind} ${rtc ? 'peer' : 'nopeer'}`] = s;
    // The program serves the capture port itself: its server's CPU is inside the browser column.
    const server = kind.endsWith('@program') ? 'in program' : fmt(s.server);
    rows.push(`| ${kind.padEnd(24)} | ${s.form.padEnd(4)} | ${s.sound.padEnd(5)} | ${rtc ? 'yes ' : 'no  '} | ${s.runs} | ${fmt(s.total)} (${server} + ${fmt(s.browser)}) | ${fmt(s.mbs, 1)} | ${fmt(s.painted, 1)} | ${fmt(s.shown, 1)} | ${fmt(s.track, 1)} | ${s.received} | ${fmt(s.p50, 0)} / ${fmt(s.p90, 0)} | ${fmt(s.rss, 0)} | ${fmt(s.screen)} |`);
  }
}
console.log(`share-rate: ${opts.rounds} rounds of ${opts.seconds} s (after ${opts.warmup} s warm-up) per path, alternating; load average before ${loadBefore}, after ${loadAverage()}; ${TICK} ticks/s`);
console.log('Medians over the rounds. form = the picture messages that arrived (jpeg, vp8; — for the browser\'s own capture);');
console.log('cores = capture server + browser tree (from /proc); MB/s in = picture bytes reaching the page; painted = pictures handed to the');
console.log('video track by the share client; shown = frames the measured <video> presented (the peer\'s when there is one);');
console.log('track = the sender\'s media-source frames; received = the peer\'s decoded size; latency = wall clock drawn');
console.log('on the monitor to the same picture read back from the measured <video>; screen = Xvfb + animation;');
console.log('sound = the share carried a sound track (then the page holds pictures back by its video delay).');
console.log('The machine\'s load average is printed above: other work on it makes every figure noisier.');
console.log('');
console.log('| path             | form | sound | peer | n | cores (server + browser) | MB/s in | painted fps | shown fps | track fps | received | latency p50/p90 ms | RSS MB | screen cores |');
console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
for (const r of rows) console.log(r);
console.log('');
// Ratios against the browser's own capture in the same run: below 1 costs less, above 1 is faster.
for (const rtc of rtcs) {
  const key = rtc ? 'peer' : 'nopeer';
  const anchor = summary[`browser@chromium ${key}`];
  if (!anchor || !anchor.runs) continue;
  for (const kind of paths.filter((p) => !p.startsWith('browser'))) {
    const s = summary[`${kind} ${key}`];
    if (!s || !s.runs) continue;
    const ratio = (a, b) => (a == null || b == null || b === 0 ? '—' : (a / b).toFixed(2));
    console.log(`${kind} / browser@chromium, ${rtc ? 'with peer' : 'no peer'}: cores ${ratio(s.total, anchor.total)}, browser cores ${ratio(s.browser, anchor.browser)}, ` +
      `${rtc ? `track fps ${ratio(s.track, anchor.track)}` : `shown fps ${ratio(s.shown, anchor.shown)}`}, latency p50 ${ratio(s.p50, anchor.p50)}`);
  }
}
const failed = results.filter((r) => r.failed);
if (failed.length) console.log(`\n${failed.length} run(s) failed: ${failed.map((r) => `${r.kind}/${r.rtc ? 'peer' : 'nopeer'}/${r.round}: ${r.failed}`).join('; ')}`);
if (process.env.SHARE_RATE_JSON) writeFileSync(process.env.SHARE_RATE_JSON, JSON.stringify({ opts, results, summary }, null, 2));
process.exit(0);
