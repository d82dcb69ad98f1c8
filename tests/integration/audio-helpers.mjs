// Sound in the capture tests: the audio messages of a share as samples, and tone
// detection on them.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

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
