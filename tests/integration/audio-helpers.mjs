// Sound in the capture tests: the audio messages of a share as samples, and tone
// detection on them.
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

// The audio messages (tag 2) of a share, appended as interleaved stereo floats.
export function collectSound(share) {
  const sound = { samples: [], messages: [] };
  share.ws.on('message', (data, isBinary) => {
    if (!isBinary || data[0] !== 2) return;
    const count = (data.length - 1) / 4;
    sound.messages.push(count);
    for (let i = 0; i < count; i++) sound.samples.push(data.readFloatLE(1 + i * 4));
  });
  return sound;
}

// The amplitude of `freq` in the left channel of the last `frames` frames (Goertzel).
export function toneLevel(samples, freq, frames = 12000, rate = 48000) {
  const total = Math.floor(samples.length / 2);
  const n = Math.min(frames, total);
  const w = (2 * Math.PI * freq) / rate;
  const coeff = 2 * Math.cos(w);
  let s1 = 0, s2 = 0;
  for (let i = total - n; i < total; i++) {
    const s0 = samples[2 * i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return n > 0 ? (2 * Math.sqrt(Math.max(power, 0))) / n : 0;
}

// The largest magnitude in the last `frames` frames.
export function peak(samples, frames = 12000) {
  let m = 0;
  for (let i = Math.max(0, samples.length - 2 * frames); i < samples.length; i++) m = Math.max(m, Math.abs(samples[i]));
  return m;
}

// Threads of a process with the given name (Linux shows the first 15 bytes).
export function threadsNamed(pid, name) {
  let n = 0;
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      if (readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim() === name) n++;
    } catch { /* the thread ended meanwhile */ }
  }
  return n;
}

// Connections of our sound engine to the sound server (application.name "Talvoro").
export function soundClients() {
  const out = execFileSync('pactl', ['list', 'clients'], { encoding: 'utf8' });
  return out.split('\n').filter((l) => /application\.name = "Talvoro"/.test(l)).length;
}

// A test_window process in pid and mount namespaces of its own, as a sandboxed program
// runs: it is pid 1 there and says so in _NET_WM_PID; its tones say 2. Same commands
// as startWindows.
export function startSandboxedWindows(binary) {
  const child = spawn('unshare', ['-p', '-f', '-m', '--mount-proc', binary], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (l) => {
    const m = JSON.parse(l);
    if (!('onset' in m)) waiting.shift()?.(m);
  });
  return {
    cmd(c) {
      return new Promise((res) => { waiting.push(res); child.stdin.write(JSON.stringify(c) + '\n'); });
    },
    async open(key, opts) { return (await this.cmd({ op: 'new', key, ...opts })).xid; },
    async tone(key, freq, opts = {}) { return (await this.cmd({ op: 'tone', key, freq, ...opts })).pid; },
    async close() {
      child.stdin.end();
      if (child.exitCode === null && child.signalCode === null) await new Promise((r) => child.once('exit', r));
    },
  };
}

// Whether pid namespaces can be made here.
export function sandboxesWork() {
  try {
    execFileSync('unshare', ['-p', '-f', '-m', '--mount-proc', 'true'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

export function pactl(...args) {
  return execFileSync('pactl', args, { encoding: 'utf8' }).trim();
}

// The sound server's sink inputs, with their properties.
export function sinkInputs() {
  return JSON.parse(pactl('-f', 'json', 'list', 'sink-inputs'));
}

// Moves the sink input whose media.name is `name` to `sink`.
export function moveStream(name, sink) {
  const input = sinkInputs().find((i) => i.properties?.['media.name'] === name);
  if (!input) throw new Error(`no stream "${name}"`);
  pactl('move-sink-input', String(input.index), sink);
}

// CPU time (clock ticks, user and system) of a process's threads with the given name.
export function threadTicks(pid, name) {
  let ticks = 0;
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      if (readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim() !== name) continue;
      const stat = readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch { /* the thread ended meanwhile */ }
  }
  return ticks;
}
