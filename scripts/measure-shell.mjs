// Measures the real program (not a test): start to window shown and to room page loaded
// (median of 5 starts), and the resident memory of all its processes at rest and during
// a 1920x1080 monitor share. Needs a display with a window manager and a free port 18772:
//   scripts/in-netns scripts/display-kit run -- node scripts/measure-shell.mjs [BUILD]
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const build = process.argv[2] || 'build';
const RUNS = 5;
const CDP_PORT = 19300 + (process.pid % 500);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function until(what, f, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await f();
      if (v) return v;
    } catch { /* not yet */ }
    if (Date.now() > end) throw new Error('timeout: ' + what);
    await sleep(20);
  }
}

// The program in a folder of its own, so its talvoro.json is ours to write.
const dir = mkdtempSync(join(tmpdir(), 'talvoro-measure-'));
copyFileSync(join(build, 'talvoro'), join(dir, 'talvoro'));
execFileSync('chmod', ['+x', join(dir, 'talvoro')]);

const room = spawn('node', ['scripts/demo-room.mjs', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
const port = await new Promise((res) => room.stdout.once('data', (d) => res(String(d).trim().split(' ')[1])));
writeFileSync(join(dir, 'talvoro.json'), `{\n  "server_url": "http://127.0.0.1:${port}/",\n  "start_mode": "off",\n  "audio_device": ""\n}`);

function treePids(root) {
  const children = new Map();
  for (const p of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(p));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (p) => { out.push(p); for (const c of children.get(p) || []) walk(c); };
  walk(root);
  return out;
}

function memory(root) {
  let rss = 0, pss = 0;
  const pids = treePids(root);
  for (const p of pids) {
    try {
      const s = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      rss += Number(/^Rss:\s+(\d+)/m.exec(s)[1]);
      pss += Number(/^Pss:\s+(\d+)/m.exec(s)[1]);
    } catch { /* gone */ }
  }
  return { processes: pids.length, rss_mb: Math.round(rss / 1024), pss_mb: Math.round(pss / 1024) };
}

const shown = [], loaded = [];
let rest, sharing;
let app = null;
// Nothing of ours outlives the script, whatever happens below.
process.on('exit', () => {
  app?.kill('SIGKILL');
  room.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
});
process.on('SIGTERM', () => process.exit(1));
for (let run = 0; run < RUNS; run++) {
  const t0 = Date.now();
  app = spawn(join(dir, 'talvoro'), [], {
    env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${CDP_PORT}` },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const ended = new Promise((res) => app.once('exit', res));
  // Polled here: xdotool's own --sync waits half a second between looks.
  await until('window', () => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Talvoro$']).length > 0;
    } catch {
      return false;
    }
  });
  shown.push(Date.now() - t0);
  const browser = await until('CDP', () => chromium.connectOverCDP(`http://127.0.0.1:${CDP_PORT}`, { noDefaults: true }));
  const page = await until('shell page', () => browser.contexts()[0]?.pages().find((p) => p.url().startsWith('talvoro:')));
  const frame = await until('room frame', () => page.frames().find((f) => f.url().startsWith('http://127.0.0.1')));
  const loadEnd = await until('room load', () => frame.evaluate(() => performance.timing.loadEventEnd));
  loaded.push(loadEnd - t0);

  if (run === RUNS - 1) {
    await sleep(5000);
    rest = memory(app.pid);
    await frame.evaluate(() => document.getElementById('sharebutton').click());
    await until('picker', () => frame.evaluate(() => document.querySelectorAll('[data-pick="1"]').length));
    // The first monitor of the display kit is 1920x1080.
    await frame.evaluate(() => document.querySelectorAll('[data-pick="1"]')[0].click());
    await frame.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Compartilhar').click());
    await until('share video', () => frame.evaluate(() => document.getElementById('sharevideo').videoWidth > 0));
    await sleep(5000);
    sharing = memory(app.pid);
  }
  await browser.close();
  console.error(`run ${run + 1}: window ${shown.at(-1)} ms, room ${loaded.at(-1)} ms`);
  app.kill('SIGTERM');
  await ended;
  await sleep(300);
}

app = null;
console.log(JSON.stringify({
  window_shown_ms: { median: median(shown), runs: shown },
  room_loaded_ms: { median: median(loaded), runs: loaded },
  memory_at_rest: rest,
  memory_sharing_1080p: sharing,
}, null, 2));
process.exit(0);
