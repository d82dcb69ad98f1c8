// Figures of loopback sound, by hand (not a test). On the kits, in a namespace of its own:
//   scripts/in-netns scripts/audio-kit run -- scripts/display-kit run -- \
//     node bench/audio-figures.mjs [--runs N] [--drift-seconds S] [--cpu-seconds S]
//       [--gap-seconds S] [--load N] [--only start,onset,cpu,gap,drift]
// (`audio-kit run --pipewire` for PipeWire's pulse server.) Prints: start request to
// first audio message; tone onset (when its first sample is due out of the sink) to
// the first audio message carrying it, p50/p95; the sound thread's end after the
// client leaves; CPU of the sound thread while two programs play into a monitor share;
// the longest gap while a tone plays (between audio messages, and of silence inside
// the tone); drift of the received sound against the system clock. With --load N, N
// busy loops run throughout, so the servers can be compared under the same load.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { build, startHost, startWindows, start, waitFor, sleep } from '../tests/integration/capture-helpers.mjs';
import { threadsNamed } from '../tests/integration/audio-helpers.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const runs = arg('--runs', 30);
const driftSeconds = arg('--drift-seconds', 60);
const cpuSeconds = arg('--cpu-seconds', 10);
const gapSeconds = arg('--gap-seconds', 60);
const load = arg('--load', 0);
const onlyAt = process.argv.indexOf('--only');
const only = onlyAt > 0 ? new Set(process.argv[onlyAt + 1].split(',')) : null;
const part = (name) => !only || only.has(name);

const burners = [];
for (let i = 0; i < load; i++) burners.push(spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
process.on('exit', () => { for (const b of burners) b.kill('SIGKILL'); });
console.log(`sound server: ${process.env.TALVORO_KIT_SOUND ?? 'unknown'}; load: ${load} busy loop(s)`);

const now = () => performance.timeOrigin + performance.now();
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fmt = (xs) => `p50 ${pct(xs, 50).toFixed(1)} ms, p95 ${pct(xs, 95).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (n=${xs.length})`;

// Audio messages of a share with their arrival times.
function onSound(share, fn) {
  share.ws.on('message', (data, isBinary) => {
    if (isBinary && data[0] === 2) fn(data, now());
  });
}

const host = await startHost(join(build, 'talvoro-tela-host'));
const a = startWindows();
const b = startWindows();
const idA = String(await a.open('a', { title: 'A', w: 320, h: 200, x: 40, y: 40 }));
await b.open('b', { title: 'B', w: 320, h: 200, x: 400, y: 40 });

// Start request to the first audio message (silence counts: the stream runs on the clock).
const firstSample = [];
for (let i = 0; part('start') && i < runs; i++) {
  const sent = now();
  const share = await start('window', idA);
  const got = new Promise((res) => onSound(share, (_, t) => res(t)));
  const reply = await share.replied;
  if (!reply?.audio) throw new Error(`no sound: ${JSON.stringify(reply)}`);
  firstSample.push((await got) - sent);
  share.ws.terminate();
  await share.ended;
  await waitFor(() => threadsNamed(host.pid, 'talvoro-som') === 0, 2000, 1);
}
if (part('start')) console.log(`start request to first audio message: ${fmt(firstSample)}`);

// Tone onset to the first audio message that carries it. The player plays 300 ms of
// silence first, so its stream is already being recorded when the tone begins.
const onsetDelay = [];
if (part('onset')) {
  const share = await start('window', idA);
  let heardAt = null;
  onSound(share, (data, t) => {
    if (heardAt !== null) return;
    for (let o = 1; o + 4 <= data.length; o += 4) {
      if (Math.abs(data.readFloatLE(o)) > 1e-4) { heardAt = t; return; }
    }
  });
  await share.replied;
  for (let i = 0; i < runs; i++) {
    heardAt = null;
    await a.cmd({ op: 'tone', key: 't', freq: 440, after: 300, buffer: 10 });
    await waitFor(() => a.onset('t') !== undefined && heardAt !== null, 5000, 1);
    if (heardAt !== null && a.onset('t') !== undefined) onsetDelay.push(heardAt - a.onset('t'));
    await a.stopTone('t');
    await sleep(150);
    heardAt = null;
    await sleep(50);
  }
  // The thread's end once the client has gone (the session notices within its 15 ms).
  share.ws.terminate();
  const left = now();
  await share.ended;
  await waitFor(() => threadsNamed(host.pid, 'talvoro-som') === 0, 2000, 1);
  console.log(`client gone to sound thread ended: ${(now() - left).toFixed(1)} ms`);
  console.log(`tone onset to first audio message carrying it: ${fmt(onsetDelay)}`);
}

// CPU of the sound thread while two programs play, in a monitor share.
function threadTicks(pid, name) {
  let ticks = 0;
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      if (readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim() !== name) continue;
      const f = readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8').split(') ')[1].split(' ');
      ticks += Number(f[11]) + Number(f[12]);
    } catch { /* ended */ }
  }
  return ticks;
}
const hostTicks = () => {
  const f = readFileSync(`/proc/${host.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(f[11]) + Number(f[12]);
};
if (part('cpu')) {
  await a.tone('cpu-a', 440);
  await b.tone('cpu-b', 1000, { shell: true });
  const share = await start('monitor', '1');
  await share.replied;
  await sleep(1000);
  const t0 = now(), s0 = threadTicks(host.pid, 'talvoro-som'), h0 = hostTicks();
  await sleep(cpuSeconds * 1000);
  const t1 = now(), s1 = threadTicks(host.pid, 'talvoro-som'), h1 = hostTicks();
  const hz = 100; // USER_HZ
  const pctOf = (d) => ((d / hz) / ((t1 - t0) / 1000)) * 100;
  console.log(`CPU while two programs play (monitor share, ${cpuSeconds} s): sound thread ${pctOf(s1 - s0).toFixed(2)} % of a core; whole host ${pctOf(h1 - h0).toFixed(1)} % (with the picture engine)`);
  share.ws.terminate();
  await share.ended;
  await a.stopTone('cpu-a');
  await b.stopTone('cpu-b');
}

// The longest gaps while one program plays a tone: between audio messages, and of
// silence inside the tone once it is heard (sound the share lost).
if (part('gap')) {
  const share = await start('window', idA);
  let heard = false, last = null, longestMessageGap = 0, silentRun = 0, longestSilence = 0, messages = 0;
  onSound(share, (data, t) => {
    if (last !== null) longestMessageGap = Math.max(longestMessageGap, t - last);
    last = t;
    messages++;
    for (let o = 1; o + 8 <= data.length; o += 8) {
      if (Math.abs(data.readFloatLE(o)) > 1e-4) {
        heard = true;
        silentRun = 0;
      } else if (heard) {
        // A sine crosses zero: only runs longer than a few frames count.
        silentRun++;
        longestSilence = Math.max(longestSilence, silentRun);
      }
    }
  });
  await share.replied;
  await a.tone('gap', 440);
  await sleep(gapSeconds * 1000);
  console.log(`longest gap over ${gapSeconds} s of a tone: ${longestMessageGap.toFixed(1)} ms between audio messages (${messages} messages); ${(longestSilence / 48).toFixed(1)} ms of silence inside the tone`);
  share.ws.terminate();
  await share.ended;
  await a.stopTone('gap');
}

// Drift: frames received against the wall clock since the first audio message.
if (part('drift')) {
  const share = await start('window', idA);
  let first = null, frames = 0;
  onSound(share, (data, t) => {
    if (first === null) first = t;
    else frames += (data.length - 1) / 8;
  });
  await share.replied;
  await sleep(driftSeconds * 1000);
  const elapsed = (now() - first) / 1000;
  const drift = frames / 48000 - elapsed;
  console.log(`drift over ${elapsed.toFixed(1)} s: ${(drift * 1000).toFixed(1)} ms (${((drift / elapsed) * 1e6).toFixed(1)} ppm; the session's queue holds up to one 15 ms round)`);
  share.ws.terminate();
  await share.ended;
}

await a.close();
await b.close();
await host.stop();
