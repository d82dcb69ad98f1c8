// The monitor share's sound inside the real program: the room page plays the other people's
// voices through Chromium's audio, which runs in a process below the program's own; sending
// that back into the call would echo everyone. A tone of the room page must be missing from
// a monitor share, while another program's tone is there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import WebSocket from 'ws';
import { startWindows } from '../integration/capture-helpers.mjs';
import { startRequest } from '../tools/capture-tickets.mjs';
import { toneLevel } from '../integration/audio-helpers.mjs';
import * as L from './lib.mjs';

const SOUND_KIT = path.join(L.ROOT, 'scripts', 'audio-kit');
const onPath = (tool) => (process.env.PATH || '').split(':').some((d) => d && fs.existsSync(path.join(d, tool)));
const skip = ['pulseaudio', 'pactl', 'pacat', 'parec'].every(onPath) ? false : 'needs pulseaudio-utils and pulseaudio';

let room;
let windows;
let soundDir;

before(async () => {
  if (skip) return;
  soundDir = fs.mkdtempSync('/tmp/talvoro-shell-sound-');
  const out = execFileSync(SOUND_KIT, ['start', soundDir], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  process.env.PULSE_SERVER = /PULSE_SERVER=(\S+)/.exec(out)?.[1];
  room = await L.serveRoom('127.0.0.1');
  windows = startWindows();
});

after(async () => {
  await room?.close();
  await windows?.close();
  if (soundDir) {
    execFileSync(SOUND_KIT, ['stop', soundDir], { stdio: 'ignore' });
    fs.rmSync(soundDir, { recursive: true, force: true });
    delete process.env.PULSE_SERVER;
  }
});

// One second of the default sink's whole mix, as interleaved stereo floats.
function sinkMix() {
  // parec records until it is ended: its status is timeout's, the recording is what counts.
  const raw = spawnSync('timeout', ['1.5', 'parec', '-d', '@DEFAULT_MONITOR@', '--raw', '--format=float32le',
    '--rate=48000', '--channels=2', '--latency-msec=20'], { maxBuffer: 1 << 24 }).stdout;
  return Array.from({ length: Math.floor(raw.length / 4) }, (_, i) => raw.readFloatLE(i * 4));
}

// Three seconds of a monitor share's sound from the program's capture server, with a ticket made
// with the key its shell page holds.
function monitorShare(origin, key) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${L.CAPTURE_PORT}/`, { origin });
    const samples = [];
    let reply = null;
    ws.on('error', reject);
    ws.on('open', () => ws.send(JSON.stringify(startRequest(key, 'monitor', '1'))));
    ws.on('message', (data, isBinary) => {
      if (!isBinary) { reply = JSON.parse(data.toString()); return; }
      if (data[0] !== 2) return;
      for (let o = 1; o + 4 <= data.length; o += 4) samples.push(data.readFloatLE(o));
      if (samples.length >= 3 * 2 * 48000) { ws.terminate(); resolve({ reply, samples }); }
    });
    ws.on('close', () => resolve({ reply, samples }));
  });
}

test('a monitor share leaves out what the program itself plays', { ...L.GROUP, skip }, async (t) => {
  await windows.open('other', { title: 'Outro programa', w: 320, h: 200, x: 2300, y: 300 });
  await windows.tone('other', 440);
  t.after(() => windows.stopTone('other'));
  const app = await L.start(t, { settings: { server_url: room.url, start_mode: 'off', audio_device: '' } });
  const roomFrame = await L.frameAt(app, room.url, 'room');
  await roomFrame.evaluate(() => {
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.frequency.value = 3000;
    gain.gain.value = 0.3;
    osc.connect(gain).connect(ctx.destination);
    osc.start();
    return ctx.resume();
  });
  // The room's tone does reach the sound server, from a process below the program's own.
  await L.until(() => toneLevel(sinkMix(), 3000, 24000) > 0.1, { what: 'the room page\'s tone in the sink' });
  const inputs = execFileSync('pactl', ['list', 'sink-inputs'], { encoding: 'utf8' });
  const pids = [...inputs.matchAll(/application\.process\.id = "(\d+)"/g)].map((m) => Number(m[1]));
  L.log('sink input processes', pids, 'program', app.pid);

  const { key } = (await L.invoke(app.page, 'capture_access')).ok;
  const { reply, samples } = await monitorShare(new URL(room.url).origin, key);
  assert.equal(reply.ok, true);
  assert.equal(reply.audio, true);
  const other = toneLevel(samples, 440, 24000);
  const own = toneLevel(samples, 3000, 24000);
  assert.ok(other > 0.1, `the other program's 440 Hz is heard: ${other}`);
  assert.ok(own < 0.01, `the room page's 3000 Hz is left out: ${own}`);
});
