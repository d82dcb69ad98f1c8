// Stable media device ids in the real program: keyed with a secret of each installation, kept
// beside talvoro.json across starts, and understood when the room chooses a speaker by one.
// A second PulseAudio null sink stands in for a headset.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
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
let soundDir;

before(async () => {
  room = await L.serveRoom('127.0.0.1');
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
