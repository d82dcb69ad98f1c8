// One row of bench/wayland-rate: a 1080p monitor share of the animated screen (scrolled 60
// times a second, stamped with the wall clock) on the engine of the session it runs in
// (Wayland: the ScreenCast portal and PipeWire, the screen drawn by animated_wayland; X11:
// DAMAGE and MIT-SHM, the screen drawn by animated_screen). Prints pictures a second, the
// capture host's CPU per picture, and the latency from the frame's drawing (its time code)
// to the picture's arrival on the socket, p50 and p95; where the compositor reports when
// it showed a frame, also from then. Figures, not a test.
//   node bench/wayland-rate.mjs wayland|x11 [seconds]
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { startHost, start, sleep, build } from '../tests/integration/capture-helpers.mjs';
import { readTimeCode, ageOf, percentile } from './time-code.mjs';

const mode = process.argv[2];
const seconds = Number(process.argv[3] ?? 8);
const SAMPLES = 150;
const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const cpu = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;  // utime + stime
};

const animation = spawn(join(build, mode === 'wayland' ? 'animated_wayland' : 'animated_screen'),
  mode === 'wayland' ? [] : ['0', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
const shown = new Map();
let drawn = 0;
await new Promise((resolve, reject) => {
  animation.once('exit', (code) => reject(new Error(`the animated screen ended (${code})`)));
  createInterface({ input: animation.stdout }).on('line', (line) => {
    if (line === 'ready') resolve();
    else if (line.startsWith('drawn ')) drawn++;
    else if (line.startsWith('shown ')) {
      const [, code, ms] = line.split(' ');
      shown.set(Number(code), Number(ms));
    }
  });
});
const host = await startHost();
try {
  const share = await start('monitor', '1');
  const reply = await share.replied;
  if (!reply?.ok) throw new Error(`share refused: ${JSON.stringify(reply)}`);
  await sleep(1500);
  const video = () => share.pictures.filter((p) => p.tag === 1);
  const p0 = video().length;
  const d0 = drawn;
  const c0 = cpu(host.pid);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const window = video().slice(p0);
  const elapsed = (Date.now() - t0) / 1000;
  const used = cpu(host.pid) - c0;
  const drawnRate = (drawn - d0) / elapsed;
  share.ws.close();
  await share.ended;
  // Read after the share, so decoding costs the measured stretch nothing.
  const step = Math.max(1, Math.floor(window.length / SAMPLES));
  const ages = [];
  const fromShown = [];
  for (let i = 0; i < window.length; i += step) {
    const code = readTimeCode(window[i].jpeg);
    // A code from the future or from long ago is a misread, not a latency.
    if (code == null || ageOf(code, window[i].at) > 60000) continue;
    ages.push(ageOf(code, window[i].at));
    if (shown.has(code)) fromShown.push(window[i].at - shown.get(code));
  }
  const ms = (v) => (Number.isFinite(v) ? v.toFixed(0) : '-');
  const row = [
    mode.padEnd(8),
    (window.length / elapsed).toFixed(1).padStart(9),
    (mode === 'wayland' ? drawnRate.toFixed(1) : '-').padStart(9),
    (1000 * used / Math.max(window.length, 1)).toFixed(2).padStart(13),
    `${ms(percentile(ages, 50))} / ${ms(percentile(ages, 95))}`.padStart(15),
    (fromShown.length ? `${ms(percentile(fromShown, 50))} / ${ms(percentile(fromShown, 95))}` : '-').padStart(15),
    String(ages.length).padStart(7),
    readFileSync('/proc/loadavg', 'utf8').split(' ')[0].padStart(6),
  ];
  console.log(row.join(' '));
} finally {
  await host.stop();
  animation.kill();
}
