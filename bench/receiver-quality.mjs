// The receiver-quality benchmark's driver; start it through bench/receiver-quality, which gives it
// a network namespace with a veth pair and a private display. Not a test: run by hand, read the table.
//
// What a second participant receives when a 1280x720 window is shared into a peer connection
// whose encoding carries a room's bit-rate cap, side by side in one run:
//   talvoro   the integration script's share path in Debian's Chromium, pictures from the
//             development capture host of --build; the window chosen in our picker as soon as it
//             shows (its tile, then "Compartilhar")
//   browser   Chromium's own getDisplayMedia of the same window, picked by its title
//   talvoro@program   the real program of --build with the page as its room (not by default)
// The receiver is a peer connection in a second Chromium, so the sender's CPU is its own;
// offers, answers and candidates go through a relay in this driver, over the veth pair.
// Sources (bench/quality_window): `text`, still lines of 6x13 code-like text; `anim`, every pixel
// changing at 60 Hz.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  cpuNow, launchChromium, launchTalvoro, loadAverage, log, median, mode, parseOptions, sleep, startTelaHost, stop, track, until,
} from './bench-kit.mjs';
import { glyphShare, readPgm, ssim } from './picture-figures.mjs';

const require = createRequire(import.meta.url);
const { WebSocketServer } = require('ws');
const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');

const opts = parseOptions({ build: 'build', caps: '300,700,none', sources: 'text,anim', paths: 'talvoro,browser', seconds: 10, warmup: 4, rounds: 2 });
const BUILD = resolve(ROOT, opts.build);
const CAPS = opts.caps.split(',').map((c) => {
  if (c === 'none') return { name: 'none', bps: 0 };
  if (!/^\d+$/.test(c) || Number(c) <= 0) { console.error(`--caps: "${c}" is neither kbit/s nor "none"`); process.exit(2); }
  return { name: `${c}k`, bps: Number(c) * 1000 };
});
const SOURCES = opts.sources.split(',');
const PATHS = opts.paths.split(',').map((p) => p.replace(/@chromium$/, ''));
const OURS = new Set(['talvoro', 'talvoro@program']);
for (const s of SOURCES) if (!['text', 'anim'].includes(s)) { console.error(`--sources: no source "${s}" (text, anim)`); process.exit(2); }
for (const p of PATHS) if (!['talvoro', 'browser', 'talvoro@program'].includes(p)) { console.error(`--paths: no path "${p}" (talvoro, browser, talvoro@program)`); process.exit(2); }

const need = (file, what) => {
  if (!existsSync(file)) { console.error(`receiver-quality: no ${file} (${what})`); process.exit(1); }
  return file;
};
// The integration script as that build joined it; the window tool from that build or this tree's.
const INJECT = readFileSync(need(join(BUILD, 'pages', 'inject.js'), 'build the shell pages of that build'), 'utf8');
if (PATHS.includes('talvoro')) need(join(BUILD, 'talvoro-tela-host'), 'build the target talvoro-tela-host');
if (PATHS.includes('talvoro@program')) need(join(BUILD, 'talvoro'), 'build the program');
const TOOL = [join(BUILD, 'quality_window'), join(ROOT, 'build', 'quality_window')].find(existsSync)
  || need(join(ROOT, 'build', 'quality_window'), 'build the target quality_window here');

const WIDTH = 1280;
const HEIGHT = 720;
const TITLES = { text: 'Quality text', anim: 'Quality motion' };
const SAMPLE_MS = 500;

// ---- page server and signalling relay ---------------------------------------------------------

const PAGE = readFileSync(join(ROOT, 'bench', 'receiver-quality-page.html'));
const server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
  res.end(PAGE);
});
// Each role's latest socket; messages for a role that has not connected yet wait for it.
const relay = { sockets: {}, waiting: { sender: [], receiver: [] }, joined: { sender: 0, receiver: 0 } };
relay.reset = () => {
  relay.waiting = { sender: [], receiver: [] };
};
const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const role = new URL(req.url, 'http://x').searchParams.get('role');
  if (role !== 'sender' && role !== 'receiver') { socket.destroy(); return; }
  wss.handleUpgrade(req, socket, head, (ws) => {
    relay.sockets[role] = ws;
    relay.joined[role]++;
    for (const m of relay.waiting[role].splice(0)) ws.send(m);
    const other = role === 'sender' ? 'receiver' : 'sender';
    ws.on('message', (data) => {
      const text = String(data);
      const to = relay.sockets[other];
      if (to && to.readyState === 1) to.send(text);
      else relay.waiting[other].push(text);
    });
    ws.on('close', () => { if (relay.sockets[role] === ws) delete relay.sockets[role]; });
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const URL_BASE = `http://127.0.0.1:${server.address().port}/rq.html`;

// ---- the shared window ------------------------------------------------------------------------

async function startWindow(source) {
  const child = track(spawn(TOOL, [source, '0', '0', TITLES[source]], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const lines = [];
  const waiters = [];
  let buf = '';
  child.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      if (waiters.length) waiters.shift()(line);
      else lines.push(line);
    }
  });
  const nextLine = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((r) => waiters.push(r)));
  const ready = JSON.parse(await Promise.race([nextLine(), sleep(10000).then(() => { throw new Error('window tool did not start'); })]));
  const grab = async (file) => {
    child.stdin.write(`grab ${file}\n`);
    const answer = await nextLine();
    if (answer !== 'grabbed') throw new Error(`window grab: ${answer}`);
    return readPgm(readFileSync(file));
  };
  return { child, layout: ready, grab };
}

// ---- one measured run -------------------------------------------------------------------------

const RECEIVER_READY = "typeof window.benchSample === 'function' && window.__bench.state === 'waiting'";

// Waits for a socket of `role` newer than the `before`th.
const joined = (role, before) => until(`${role} relay`, () => relay.joined[role] > before && relay.sockets[role]?.readyState === 1, 5000, 20);

async function openReceiver(receiver) {
  const before = relay.joined.receiver;
  await receiver.page.cdp.call('Page.navigate', { url: `${URL_BASE}?role=receiver` }, receiver.sessionId);
  await until('receiver page', async () => (await receiver.page.eval('document.readyState')) === 'complete' && receiver.page.eval(RECEIVER_READY));
  await joined('receiver', before);
}

async function measure({ path, source, cap, receiver, window, fixed }) {
  const dir = mkdtempSync(join(tmpdir(), 'receiver-quality-'));
  let host = null;
  let sender = null;
  try {
    relay.reset();
    await openReceiver(receiver);
    const sendersBefore = relay.joined.sender;
    const ready = "typeof window.benchStart === 'function'";
    if (path === 'talvoro@program') {
      // The program serves the capture port itself; its CPU is all in its own tree.
      sender = await launchTalvoro({ build: BUILD, dir, pageUrl: `${URL_BASE}?role=sender`, ready });
    } else {
      if (path === 'talvoro') host = await startTelaHost(BUILD, dir, URL_BASE);
      sender = await launchChromium({
        dir, pageUrl: `${URL_BASE}?role=sender`, script: path === 'talvoro' ? INJECT : null, ready,
        args: [`--auto-select-desktop-capture-source=${TITLES[source]}`], position: '1290,0', size: '620,520',
      });
    }
    await joined('sender', sendersBefore);
    // Start-up churn settles before the start request is timed.
    await sleep(1000);
    const spage = sender.page;
    const rpage = receiver.page;
    await spage.eval(`benchStart(${cap.bps}); true`, { gesture: true });
    if (OURS.has(path)) {
      // Our picker: the window's tile and then "Compartilhar", as soon as the tile shows.
      const title = JSON.stringify(TITLES[source]);
      await until('our picker', async () => {
        const [state, error] = JSON.parse(await spage.eval('JSON.stringify([__bench.state, __bench.error])'));
        if (state === 'failed') throw new Error(error);
        return spage.eval(`[...document.querySelectorAll('[data-pick="1"]')].some((t) => t.textContent.trim() === ${title})`);
      }, 20000, 20);
      await spage.eval(`(() => {
        [...document.querySelectorAll('[data-pick="1"]')].find((t) => t.textContent.trim() === ${title}).click();
        __bench.t.confirm = Date.now();
        [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Compartilhar').click();
        return true;
      })()`, { gesture: true });
    }
    await until('first picture at the receiver', async () => {
      for (const [who, page] of [['sender', spage], ['receiver', rpage]]) {
        const [state, error] = JSON.parse(await page.eval('JSON.stringify([__bench.state, __bench.error])'));
        if (state === 'failed') throw new Error(`${who}: ${error}`);
      }
      return rpage.eval('__bench.t.firstShown != null');
    }, 30000, 20);

    // Sizes over time, from the first picture to the end.
    const sizes = [];
    const sampleSizes = async () => {
      const r = await rpage.eval('benchSample()');
      sizes.push({ at: Date.now(), size: r.size || r.video || '—' });
      return r;
    };
    const warmEnd = Date.now() + opts.warmup * 1000;
    while (Date.now() < warmEnd) { await sampleSizes(); await sleep(SAMPLE_MS); }

    const groups = { browser: [sender.root], server: host ? [host.pid] : [], receiver: [receiver.root], screen: fixed };
    const s0 = await spage.eval('benchSample()');
    const r0 = await sampleSizes();
    const c0 = cpuNow(groups);
    const w0 = Date.now();
    const end = w0 + opts.seconds * 1000;
    while (Date.now() < end) { await sleep(Math.min(SAMPLE_MS, Math.max(0, end - Date.now()))); await sampleSizes(); }
    const s1 = await spage.eval('benchSample()');
    const r1 = await sampleSizes();
    const c1 = cpuNow(groups);
    const secs = (Date.now() - w0) / 1000;
    const cores = (k) => (c1[k] - c0[k]) / secs;
    const perSec = (a, b, k) => (a[k] != null && b[k] != null ? (b[k] - a[k]) / ((b.now - a.now) / 1000) : null);

    // Legibility: the picture shown at the receiver, scaled back to the source's size, against a
    // grab of the window now.
    let legibility = null;
    if (source === 'text') {
      const ref = await window.grab(join(dir, 'reference.pgm'));
      const scores = [];
      for (let i = 0; i < 3; i++) {
        const g = await rpage.eval(`benchGrab(${WIDTH}, ${HEIGHT})`);
        const got = new Uint8Array(Buffer.from(g.data, 'base64'));
        scores.push({ ssim: ssim(ref.data, got, WIDTH, HEIGHT), glyphs: glyphShare(ref.data, got, WIDTH, window.layout) });
        await sleep(300);
      }
      legibility = { ssim: median(scores.map((s) => s.ssim)), glyphs: median(scores.map((s) => s.glyphs)) };
    }

    const st = s1.t;
    const rt = r1.t;
    const since = (t) => (t == null ? null : t - st.request);
    // Decodes are seen by polling the stats, so a picture can show before its decode is seen.
    const firstAt = [rt.firstDecoded, rt.firstShown].filter((x) => x != null).reduce((a, b) => Math.min(a, b), Infinity);
    const first = Number.isFinite(firstAt) ? firstAt : null;
    const senderCores = cores('browser') + cores('server');
    const recvFps = perSec(r0, r1, 'framesDecoded');
    const full = sizes.find((x) => x.size === `${WIDTH}x${HEIGHT}`);
    return {
      received_mode: mode(sizes.map((x) => x.size)),
      received_last: r1.size || r1.video,
      hint: s1.hint || '',
      codec: r1.codec || null,
      cap_set: s1.cap,
      limitation: s1.limitation,
      sent_size: s1.size,
      recv_fps: recvFps,
      shown_fps: perSec(r0, r1, 'shown'),
      sent_fps: perSec(s0, s1, 'framesSent'),
      source_fps: perSec(s0, s1, 'sourceFrames'),
      kbps: perSec(r0, r1, 'bytes') * 8 / 1000,
      ssim: legibility?.ssim ?? null,
      glyphs: legibility?.glyphs ?? null,
      // Steps of the start, ms from the page's getDisplayMedia call.
      first_ms: since(first),
      // The first look at the receiver's size that found the source's whole size.
      full_size_ms: full ? since(full.at) : null,
      // [ms from the start request, received size] at each look, for the JSON.
      size_track: sizes.map((x) => [since(x.at), x.size]),
      confirm_to_first_ms: st.confirm == null || first == null ? null : first - st.confirm,
      steps: {
        confirm: since(st.confirm), track: since(st.gotTrack), sender_first: since(st.senderFirst), offer: since(st.offerOut),
        answer: since(st.answerIn), connected: since(st.connected), encoded: since(st.firstEncoded), sent: since(st.firstSent),
        receiver_track: since(rt.track), received: since(rt.firstReceived), decoded: since(rt.firstDecoded), shown: since(rt.firstShown),
      },
      cores_browser: cores('browser'),
      cores_server: cores('server'),
      cores_sender: senderCores,
      cores_receiver: cores('receiver'),
      cores_screen: cores('screen'),
      cpu_ms_per_frame: recvFps ? (senderCores * 1000) / recvFps : null,
    };
  } finally {
    sender?.close?.();
    await stop(sender?.child);
    await stop(host);
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (e) {
      log(`left ${dir}: ${e.message}`);
    }
  }
}

// ---- the run ----------------------------------------------------------------------------------

const receiverDir = mkdtempSync(join(tmpdir(), 'receiver-quality-recv-'));
const receiver = await launchChromium({
  dir: receiverDir, pageUrl: `${URL_BASE}?role=receiver`, ready: RECEIVER_READY, position: '1290,560', size: '620,500',
});
const xvfb = process.env.BENCH_XVFB_PID ? [Number(process.env.BENCH_XVFB_PID)] : [];
const loadBefore = loadAverage();
const results = [];
for (const source of SOURCES) {
  const window = await startWindow(source);
  const fixed = [window.child.pid, ...xvfb];
  for (let round = 1; round <= opts.rounds; round++) {
    for (const cap of CAPS) {
      for (const path of PATHS) {
        const what = `round ${round} ${source} cap ${cap.name} ${path}`;
        try {
          const r = await measure({ path, source, cap, receiver, window, fixed });
          results.push({ source, cap: cap.name, path, round, ...r });
          const { size_track: _, ...shown } = r;
          log(`${what}: ${JSON.stringify(shown)}`);
        } catch (e) {
          log(`${what}: FAILED ${e.message}`);
          results.push({ source, cap: cap.name, path, round, failed: e.message });
        }
      }
    }
  }
  window.child.stdin.end();
  await stop(window.child);
}
await stop(receiver.child);
rmSync(receiverDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
server.close();

// ---- the table --------------------------------------------------------------------------------

const fmt = (v, d = 2) => (v == null || Number.isNaN(v) ? '—' : Number(v).toFixed(d));
const summary = {};
const rows = [];
const ratioLines = [];
const ratio = (a, b) => (a == null || b == null || b === 0 ? '—' : (a / b).toFixed(2));
for (const cap of CAPS) {
  for (const source of SOURCES) {
    for (const path of PATHS) {
      const rs = results.filter((r) => r.cap === cap.name && r.source === source && r.path === path && !r.failed);
      const m = (k) => median(rs.map((r) => r[k]));
      const s = {
        runs: rs.length, received: mode(rs.map((r) => r.received_mode)), last: mode(rs.map((r) => r.received_last)),
        fps: m('recv_fps'), sent: m('sent_fps'), kbps: m('kbps'), ssim: m('ssim'), glyphs: m('glyphs'),
        first: m('first_ms'), confirm: m('confirm_to_first_ms'), sender: m('cores_sender'), server: m('cores_server'),
        browser: m('cores_browser'), receiver: m('cores_receiver'), perFrame: m('cpu_ms_per_frame'),
        limitation: mode(rs.map((r) => r.limitation)), hint: mode(rs.map((r) => r.hint)),
      };
      summary[`${cap.name} ${source} ${path}`] = s;
      const server = path === 'talvoro' ? `${fmt(s.server)} + ` : path === 'talvoro@program' ? 'in program: ' : '';
      rows.push(`| ${cap.name.padEnd(4)} | ${source.padEnd(4)} | ${path.padEnd(15)} | ${s.runs} | ${s.received} / ${s.last} | ${fmt(s.fps, 1)} | ` +
        `${fmt(s.kbps, 0)} | ${source === 'text' ? `${fmt(s.ssim, 3)} / ${s.glyphs == null ? '—' : `${fmt(100 * s.glyphs, 1)} %`}` : '—'} | ` +
        `${fmt(s.first, 0)}${s.confirm != null ? ` (${fmt(s.confirm, 0)})` : ''} | ${fmt(s.sender)} (${server}${fmt(s.browser)}) | ${fmt(s.perFrame, 1)} | ` +
        `${s.limitation} | ${s.hint || '—'} |`);
    }
    const a = summary[`${cap.name} ${source} browser`];
    for (const path of PATHS.filter((p) => p !== 'browser')) {
      const s = summary[`${cap.name} ${source} ${path}`];
      if (!a?.runs || !s?.runs) continue;
      ratioLines.push(`cap ${cap.name}, ${source}: ${path} / browser: fps ${ratio(s.fps, a.fps)}` +
        (source === 'text' ? `, SSIM ${ratio(s.ssim, a.ssim)}, glyphs ${ratio(s.glyphs, a.glyphs)}` : '') +
        `, first picture ${ratio(s.first, a.first)}, sender cores ${ratio(s.sender, a.sender)}, CPU per received picture ${ratio(s.perFrame, a.perFrame)}`);
    }
  }
}
console.log(`receiver-quality: ${opts.rounds} round(s) of ${opts.seconds} s (after ${opts.warmup} s from the first picture) per cap, source and path, ` +
  `alternating; load average before ${loadBefore}, after ${loadAverage()}; build ${BUILD}`);
console.log('Medians over the rounds. received = the receiver\'s decoded size held most of the time from the first picture on / the last;');
console.log('fps = pictures decoded a second at the receiver; kbit/s = received; legibility (text only) = SSIM of luma, the received picture');
console.log('scaled back to 1280x720 against a grab of the window / share of glyphs read back right (nearest of the page\'s glyphs);');
console.log('first ms = the page\'s getDisplayMedia call to the first picture decoded at the receiver (in brackets: from our picker\'s');
console.log('confirm); sender cores = capture server + sender browser tree (from /proc); CPU ms/picture = sender CPU per received picture;');
console.log('limit = the sender\'s quality limitation; hint = the shared track\'s content hint.');
console.log('');
console.log('| cap | source | path | n | received | fps | kbit/s | legibility SSIM / glyphs | first ms | sender cores (server + browser) | CPU ms/picture | limit | hint |');
console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|');
for (const r of rows) console.log(r);
console.log('');
for (const l of ratioLines) console.log(l);
// Where the start's time goes, for every cap together: ms from the page's getDisplayMedia call.
const STEPS = ['confirm', 'track', 'sender_first', 'offer', 'answer', 'connected', 'encoded', 'sent', 'receiver_track', 'received', 'decoded', 'shown'];
console.log('');
console.log('Start, ms from the start request (medians over caps and rounds): confirm = our picker\'s "Compartilhar"; track = getDisplayMedia');
console.log('resolved; sender first = first picture in the sender\'s preview; offer / answer = sent / back; connected = the peer connection;');
console.log('encoded / sent = the sender\'s first picture encoded / sent; receiver track = the track at the receiver; received / decoded /');
console.log('shown = its first picture there; full size = the first look (every 0.5 s) that found 1280x720 at the receiver.');
console.log('');
console.log(`| source | path | ${STEPS.map((k) => k.replace('_', ' ')).join(' | ')} | full size |`);
console.log(`|---|---|${STEPS.map(() => '---|').join('')}---|`);
for (const source of SOURCES) {
  for (const path of PATHS) {
    const rs = results.filter((r) => r.source === source && r.path === path && !r.failed);
    if (!rs.length) continue;
    const cells = STEPS.map((k) => fmt(median(rs.map((r) => r.steps[k])), 0));
    const fulls = rs.map((r) => r.full_size_ms);
    const full = fulls.every((x) => x == null) ? 'never' : `${fmt(median(fulls), 0)}${fulls.some((x) => x == null) ? ` (${fulls.filter((x) => x == null).length} of ${fulls.length} never)` : ''}`;
    console.log(`| ${source} | ${path} | ${cells.join(' | ')} | ${full} |`);
  }
}
const failed = results.filter((r) => r.failed);
if (failed.length) console.log(`\n${failed.length} run(s) failed: ${failed.map((r) => `${r.source}/${r.cap}/${r.path}/${r.round}: ${r.failed}`).join('; ')}`);
if (process.env.RECEIVER_QUALITY_JSON) writeFileSync(process.env.RECEIVER_QUALITY_JSON, JSON.stringify({ opts, results, summary }, null, 2));
process.exit(0);
