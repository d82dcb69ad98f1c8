// Stable media device ids in the real program: keyed per origin with keys derived from a secret
// of each installation, kept beside talvoro.json across starts, out of every page's reach, and
// understood when the room chooses a speaker by one. A second PulseAudio null sink stands in for
// a headset.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { toneLevel } from '../integration/audio-helpers.mjs';
import * as L from './lib.mjs';

const SOUND_KIT = path.join(L.ROOT, 'scripts', 'audio-kit');
const onPath = (tool) => (process.env.PATH || '').split(':').some((d) => d && fs.existsSync(path.join(d, tool)));
const skip = ['pulseaudio', 'pactl', 'pacat', 'parec'].every(onPath) ? false : 'needs pulseaudio-utils and pulseaudio';
const HEADSET = 'talvoro_headset';
const HEADSET_LABEL = 'FoneDeTeste';
const KEY = 'talvoro-device-ids.key';

let room;
let other;
let soundDir;

before(async () => {
  room = await L.serveRoom('127.0.0.1');
  other = await L.serveRoom('127.0.0.2');
  if (skip) return;
  soundDir = fs.mkdtempSync('/tmp/talvoro-shell-ids-');
  const out = execFileSync(SOUND_KIT, ['start', soundDir], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  process.env.PULSE_SERVER = /PULSE_SERVER=(\S+)/.exec(out)?.[1];
  execFileSync('pactl', ['load-module', 'module-null-sink', `sink_name=${HEADSET}`, 'rate=48000', 'channels=2',
    'format=float32le', `sink_properties=device.description=${HEADSET_LABEL}`]);
  // A microphone, so the room may open one and see the devices' labels.
  execFileSync('pactl', ['load-module', 'module-null-source', 'source_name=talvoro_mic', 'rate=48000', 'channels=2',
    'format=float32le']);
});

after(async () => {
  await room?.close();
  await other?.close();
  if (soundDir) {
    execFileSync(SOUND_KIT, ['stop', soundDir], { stdio: 'ignore' });
    fs.rmSync(soundDir, { recursive: true, force: true });
    delete process.env.PULSE_SERVER;
  }
});

const settings = () => ({ server_url: room.url, start_mode: 'off', audio_device: '' });

// The room's device list once labels show: [{ kind, id, label }].
const roomDevices = (frame) => frame.evaluate(async () => {
  const s = await navigator.mediaDevices.getUserMedia({ audio: true });
  s.getTracks().forEach((tr) => tr.stop());
  return (await navigator.mediaDevices.enumerateDevices()).map((d) => ({ kind: d.kind, id: d.deviceId, label: d.label }));
});

// One second of a sink's mix, as interleaved stereo floats.
function record(sink) {
  const raw = spawnSync('timeout', ['1.5', 'parec', '-d', `${sink}.monitor`, '--raw', '--format=float32le',
    '--rate=48000', '--channels=2', '--latency-msec=20'], { maxBuffer: 1 << 24 }).stdout;
  return Array.from({ length: Math.floor(raw.length / 4) }, (_, i) => raw.readFloatLE(i * 4));
}

test('device ids: keyed per installation, the same across starts', L.GROUP, async (t) => {
  const homes = [L.makeHome(), L.makeHome()];
  t.after(() => homes.forEach(L.removeHome));
  const micIds = async (home) => {
    const app = await L.start(t, { home, settings: settings() });
    const frame = await L.frameAt(app, room.url, 'room');
    const list = (await roomDevices(frame)).filter((d) => d.kind === 'audioinput' && d.id !== 'default' && d.label);
    await L.stop(app);
    return list;
  };
  const first = await micIds(homes[0]);
  assert.ok(first.length > 0, 'the engine lists labelled microphones');
  const other = await micIds(homes[1]);
  const again = await micIds(homes[0]);
  L.log('ids', first, other, again);

  for (const d of first) {
    assert.match(d.id, /^[0-9a-f]{16}$/, d.label);
    const there = other.find((o) => o.label === d.label);
    assert.ok(there, `${d.label} in the other installation`);
    assert.notEqual(there.id, d.id, `${d.label}: the same id in two installations`);
  }
  assert.deepEqual(again, first, 'the ids after a restart');

  // The secret lives beside talvoro.json, readable by its owner alone; talvoro.json keeps its form.
  for (const home of homes) {
    const key = path.join(home.app, KEY);
    assert.match(fs.readFileSync(key, 'utf8'), /^[0-9a-f]{32}\n$/);
    assert.equal(fs.statSync(key).mode & 0o777, 0o600);
    assert.deepEqual(Object.keys(JSON.parse(fs.readFileSync(home.settingsFile, 'utf8'))),
      ['server_url', 'start_mode', 'audio_device']);
  }
  assert.notEqual(fs.readFileSync(path.join(homes[0].app, KEY), 'utf8'), fs.readFileSync(path.join(homes[1].app, KEY), 'utf8'));
});

test('device ids: a speaker chosen by its stable id plays there', { ...L.GROUP, skip }, async (t) => {
  // The engine's real audio devices: the fake ones would hide the sound server's sinks.
  const app = await L.start(t, { settings: settings(), env: { QTWEBENGINE_CHROMIUM_FLAGS: '' } });
  const frame = await L.frameAt(app, room.url, 'room');
  const outputs = (await roomDevices(frame)).filter((d) => d.kind === 'audiooutput');
  L.log('outputs', outputs);
  const headset = outputs.find((d) => d.label === HEADSET_LABEL);
  assert.ok(headset, `the headset among the outputs: ${JSON.stringify(outputs)}`);

  const chosen = await frame.evaluate(async (id) => {
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    osc.frequency.value = 1000;
    const gain = ctx.createGain();
    gain.gain.value = 0.3;
    const dest = ctx.createMediaStreamDestination();
    osc.connect(gain).connect(dest);
    osc.start();
    const audio = new Audio();
    audio.srcObject = dest.stream;
    window.__speakerTest = { ctx, audio };
    try {
      await audio.setSinkId(id);
    } catch (e) {
      return { error: `${e.name}: ${e.message}` };
    }
    await audio.play();
    return { sinkId: audio.sinkId };
  }, headset.id);
  assert.deepEqual(chosen, { sinkId: headset.id }, 'setSinkId with the listed id, and sinkId read back');

  await L.until(() => toneLevel(record(HEADSET), 1000, 24000) > 0.05, { what: 'the tone on the headset', timeout: 20000 });
  // And the page's stream is on that sink, not on the default one.
  const inputs = execFileSync('pactl', ['list', 'sink-inputs', 'short'], { encoding: 'utf8' });
  const sinks = execFileSync('pactl', ['list', 'sinks', 'short'], { encoding: 'utf8' });
  const headsetIndex = sinks.split('\n').find((l) => l.split('\t')[1] === HEADSET)?.split('\t')[0];
  L.log('sink inputs', inputs);
  assert.ok(inputs.split('\n').some((l) => l.split('\t')[1] === headsetIndex), 'a stream of the program on the headset');
  assert.ok(toneLevel(record('kit_sink'), 1000, 24000) < 0.01, 'nothing of the tone on the default output');
});

// What a page learns when it makes a blank frame and patches the built-ins there before the ids'
// script runs in it (the engine runs it a task later): every text, number and BigInt the patched
// built-ins were handed or gave back. The frame then lists the devices, which makes the script hash.
const spyInBlankFrame = (frame) => frame.evaluate(async () => {
  const seen = [];
  const f = document.createElement('iframe');
  document.body.appendChild(f);
  const w = f.contentWindow;
  const note = (x) => {
    try {
      if (typeof x === 'bigint') seen.push(x.toString(16), x.toString());
      else if (typeof x === 'string' || typeof x === 'number') seen.push(String(x));
    } catch (_) { /* not text */ }
  };
  const spy = (owner, name) => {
    const orig = owner[name];
    if (typeof orig !== 'function') return;
    owner[name] = function (...args) {
      note(this);
      args.forEach(note);
      const out = orig.apply(this, args);
      note(out);
      return out;
    };
  };
  for (const name of ['test', 'exec']) spy(w.RegExp.prototype, name);
  for (const name of ['slice', 'substring', 'substr', 'trim', 'padStart', 'toLowerCase', 'concat', 'charCodeAt', 'split']) {
    spy(w.String.prototype, name);
  }
  spy(w.TextEncoder.prototype, 'encode');
  spy(w.Array.prototype, 'join');
  spy(w.Map.prototype, 'set');
  spy(w.Map.prototype, 'get');
  spy(w, 'String');
  const big = w.BigInt;
  w.BigInt = function BigInt(...args) { args.forEach(note); const out = big(...args); note(out); return out; };
  await new Promise((r) => setTimeout(r, 200));
  try {
    await w.navigator.mediaDevices.enumerateDevices();
  } catch (_) { /* listing refused */ }
  await new Promise((r) => setTimeout(r, 300));
  f.remove();
  return seen;
});

test('device ids: patched built-ins in a blank frame, of the room or of another site in it, learn nothing of the secret', L.GROUP, async (t) => {
  const home = L.makeHome();
  t.after(() => L.removeHome(home));
  const app = await L.start(t, { home, settings: settings() });
  const roomFrame = await L.frameAt(app, room.url, 'room');
  // Labels show, so the room's script hashes.
  await roomDevices(roomFrame);
  const thirdUrl = `${other.url}?third=1`;
  await roomFrame.evaluate((src) => {
    const f = document.createElement('iframe');
    f.src = src;
    document.body.appendChild(f);
  }, thirdUrl);
  const third = await L.frameAt(app, thirdUrl, 'a frame of another site in the room');

  const secret = fs.readFileSync(path.join(home.app, KEY), 'utf8').trim();
  // The script's SipHash words of a 128-bit key: its two halves, read little-endian.
  const words = (hex) => [hex.slice(0, 16), hex.slice(16)].map((h) => BigInt(`0x${h.match(/../g).reverse().join('')}`));
  const traces = (k) => [k, ...words(k).flatMap((b) => [b.toString(16), b.toString()])];
  const keyOf = (origin) => crypto.createHmac('sha256', secret).update(`talvoro device ids\n${origin}`).digest('hex').slice(0, 32);

  // Per frame: traces of the secret seen, whether its own origin's key was seen (the patched
  // built-ins did watch the script at work), and other origins whose key was seen.
  const frames = [['the room', roomFrame, room.origin], ['another site in the room', third, other.origin]];
  const got = {};
  for (const [what, frame, origin] of frames) {
    const seen = await spyInBlankFrame(frame);
    const has = (trace) => seen.some((s) => s.includes(trace));
    got[what] = {
      secret: traces(secret).filter(has),
      ownKey: has(keyOf(origin)),
      otherKeys: [room.origin, other.origin, L.SHELL_ORIGIN].filter((o) => o !== origin && has(keyOf(o))),
    };
  }
  assert.deepEqual(got, Object.fromEntries(frames.map(([what]) => [what, { secret: [], ownKey: true, otherKeys: [] }])));

  // Asked outright, each frame gets the key of the origin the engine names, its own.
  const ask = (frame) => frame.evaluate(() => new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', 'talvoro-ids:key');
    xhr.onload = () => resolve(xhr.responseText);
    xhr.onerror = () => resolve('error');
    xhr.send();
  }));
  assert.equal(await ask(roomFrame), keyOf(room.origin));
  assert.equal(await ask(third), keyOf(other.origin));
  // The shell page lists the devices for the room: the room's key.
  assert.equal(await ask(app.page), keyOf(room.origin));
});
