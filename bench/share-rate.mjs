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
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  TICK, cpuNow, launchChromium as launchBrowser, launchTalvoro, loadAverage, log, median, mode, parseOptions,
  rssMb, sleep, startTelaHost as startHost, stop, track, until,
} from './bench-kit.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');

const opts = parseOptions({ build: 'build', rounds: 3, seconds: 10, warmup: 4, paths: 'talvoro@chromium,talvoro-jpeg@chromium,browser@chromium,talvoro@program', rtc: 'off,on', sound: 'off' });
const BUILD = resolve(ROOT, opts.build);

// ---- the pieces -------------------------------------------------------------------------------

const PAGE = readFileSync(join(ROOT, 'bench', 'share-rate-page.html'));
// The integration script as the build joined it from pages/inject/.
const INJECT = readFileSync(join(process.env.TALVORO_BUILD ? resolve(ROOT, process.env.TALVORO_BUILD) : BUILD, 'pages', 'inject.js'), 'utf8');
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

const startTelaHost = (dir, pageUrl) => startHost(BUILD, dir, pageUrl);

function launchChromium(dir, pageUrl, script) {
  return launchBrowser({
    dir, pageUrl, script: PAINT_COUNTER + (script ? '\n' + script : ''), ready: "typeof window.benchStart === 'function'",
    args: [`--auto-select-desktop-capture-source=${process.env.SHARE_RATE_SOURCE || 'Entire screen'}`],
  });
}

async function launchProgram(dir, pageUrl) {
  const app = await launchTalvoro({ build: BUILD, dir, pageUrl, ready: "typeof window.benchStart === 'function'" });
  await app.page.eval(PAINT_COUNTER);
  return app;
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

const { server, url } = await servePage();
const paths = opts.paths.split(',').filter((p) => p !== 'talvoro@program' || (() => {
  try { readFileSync(join(BUILD, 'talvoro')); return true; } catch { log('no build/talvoro: the program is left out'); return false; }
})());
const rtcs = opts.rtc.split(',').map((x) => x === 'on');

const animator = track(spawn(join(BUILD, 'animated_screen'), ['0', '0'], { stdio: ['ignore', 'pipe', 'inherit'] }));
await new Promise((r) => animator.stdout.once('data', r));
// The X server and the animation are shared by every path; their CPU is shown apart.
const xvfb = process.env.BENCH_XVFB_PID ? [Number(process.env.BENCH_XVFB_PID)] : [];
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
