// Sound as real desktops route it, on the display kit and the audio kit: sandboxed
// programs, a remap sink, a loopback module and a filter program in the way, and sinks
// at other rates and sample formats. A share still carries each program's sound once,
// at 48 kHz and the right pitch, and never our own tree's (the host plays 2500 Hz as
// the room page plays the other people's voices).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build, startHost, startWindows, start, waitFor, sleep } from './capture-helpers.mjs';
import {
  collectSound, toneLevel, startSandboxedWindows, sandboxesWork, pactl, sinkInputs, moveStream, threadTicks,
} from './audio-helpers.mjs';

const OWN = 2500;
const OWN_STREAM = `tone ${OWN} Hz`;
const HEARD = 0.05;
const ABSENT = 0.01;

let host;
const closers = [];
const modules = [];
let scratch;

function load(...args) {
  const id = pactl('load-module', ...args);
  modules.push(id);
  return id;
}
function unload(id) {
  pactl('unload-module', id);
  modules.splice(modules.indexOf(id), 1);
}

async function program(key, opts = {}) {
  const win = startWindows();
  closers.push(() => win.close());
  const id = String(await win.open(key, { title: key, w: 240, h: 160, x: 40 + 40 * closers.length, y: 60, ...opts }));
  return { win, id };
}

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'talvoro-chains-'));
  host = await startHost(join(build, 'tela_family_host'), [String(OWN)]);
  assert.ok(await waitFor(() => sinkInputs().some((i) => i.properties?.['media.name'] === OWN_STREAM), 5000),
    'the host plays');
});
after(async () => {
  for (const close of closers.reverse()) await close();
  for (const id of [...modules].reverse()) unload(id);
  await host.endInput();
  await host.stop();
  rmSync(scratch, { recursive: true, force: true });
});

// Shares `kind`/`id` for 3 s of sound, longer (up to 10 s) until the tones in `present`
// show: PipeWire may hold a new monitor stream back for seconds. The caller judges
// the last half second.
async function listen(kind, id, present = []) {
  const share = await start(kind, id);
  const sound = collectSound(share);
  const reply = await share.replied;
  const began = Date.now();
  await waitFor(() => sound.samples.length >= 3 * 2 * 48000 &&
    present.every((f) => toneLevel(sound.samples, f, 24000) > HEARD), 10000, 50);
  const seconds = (Date.now() - began) / 1000;
  share.ws.terminate();
  await share.ended;
  return { reply, sound, seconds };
}

function levels(samples, freqs) {
  return Object.fromEntries(freqs.map((f) => [f, Number(toneLevel(samples, f, 24000).toFixed(4))]));
}

async function judge(t, c) {
  await t.test(c.name, async () => {
    const { reply, sound } = await listen(c.kind, c.id, c.present);
    assert.deepEqual(reply, { audio: true, ok: true });
    const got = levels(sound.samples, [...c.present, ...c.absent]);
    for (const f of c.present) assert.ok(got[f] > HEARD, `${f} Hz should be heard: ${JSON.stringify(got)}`);
    for (const f of c.absent) assert.ok(got[f] < ABSENT, `${f} Hz should be absent: ${JSON.stringify(got)}`);
    // Heard once: the players play at 0.3, and a second copy through a relay adds up
    // to nearly twice that (holes on a busy machine only lower it).
    for (const f of c.once ?? []) assert.ok(got[f] < 0.4, `${f} Hz once: ${JSON.stringify(got)}`);
  });
}

test('sandboxed programs are told apart by the processes the system knows', { skip: !sandboxesWork() && 'no pid namespaces here' }, async (t) => {
  // Two sandboxes, each a window at pid 1 with its player at pid 2; the second runs a
  // player under another name, as two different apps would.
  const other = join(scratch, 'tone_other');
  copyFileSync(join(build, 'tone_player'), other);
  const a = startSandboxedWindows(join(build, 'test_window'));
  const b = startSandboxedWindows(join(build, 'test_window'));
  closers.push(() => a.close(), () => b.close());
  const aid = String(await a.open('sandbox-a', { title: 'sandbox-a', w: 200, h: 150, x: 300, y: 60 }));
  const bid = String(await b.open('sandbox-b', { title: 'sandbox-b', w: 200, h: 150, x: 520, y: 60 }));
  await a.tone('a', 880);
  await b.tone('b', 1320, { player: other });
  const claims = () => sinkInputs().filter((i) => ['tone 880 Hz', 'tone 1320 Hz'].includes(i.properties?.['media.name']));
  assert.ok(await waitFor(() => claims().length === 2, 5000), 'both sandboxes play');
  // The premise: each says it is 2.
  assert.deepEqual(claims().map((i) => i.properties['application.process.id']), ['2', '2']);
  const cases = [
    { name: 'sandbox A: its player only', kind: 'window', id: aid, present: [880], absent: [1320, OWN] },
    { name: 'sandbox B: its player only', kind: 'window', id: bid, present: [1320], absent: [880, OWN] },
    { name: 'monitor: both, not our own tree', kind: 'monitor', id: '1', present: [880, 1320], absent: [OWN] },
  ];
  for (const c of cases) await judge(t, c);
  await a.close();
  await b.close();
});

test('a remap sink in front of the speakers: its program is heard once', async (t) => {
  const remap = load('module-remap-sink', 'sink_name=remap', 'master=kit_sink');
  const p = await program('remapped');
  await p.win.tone('r', 660, { sink: 'remap' });
  await waitFor(() => p.win.onset('r'), 5000);
  await judge(t, { name: 'monitor', kind: 'monitor', id: '1', present: [660], absent: [OWN], once: [660] });
  await judge(t, { name: 'window', kind: 'window', id: p.id, present: [660], absent: [OWN], once: [660] });
  await p.win.stopTone('r');
  unload(remap);
});

// A null sink "fx" whose sound a relay carries on to the speakers, with our own tree's
// voices and another program's tone going into it.
async function throughRelay(t, name, relay) {
  const fx = load('module-null-sink', `sink_name=${name}`, 'rate=48000', 'channels=2', 'format=float32le');
  const stopRelay = await relay(name);
  moveStream(OWN_STREAM, name);
  const p = await program(`${name}-player`);
  await p.win.tone('f', 770, { sink: name });
  await waitFor(() => p.win.onset('f'), 5000);
  await sleep(500);
  try {
    await judge(t, { name: 'monitor: the program once, not our own voices', kind: 'monitor', id: '1', present: [770], absent: [OWN], once: [770] });
    await judge(t, { name: 'window: the program, its sound before the relay', kind: 'window', id: p.id, present: [770], absent: [OWN], once: [770] });
  } finally {
    await p.win.stopTone('f');
    moveStream(OWN_STREAM, 'kit_sink');
    await stopRelay();
    unload(fx);
  }
}

test('a loopback module carrying our own tree\'s sound', async (t) => {
  await throughRelay(t, 'fxloop', async (sink) => {
    const id = load('module-loopback', `source=${sink}.monitor`, 'sink=kit_sink', 'latency_msec=30');
    return async () => unload(id);
  });
});

test('a filter program carrying our own tree\'s sound', async (t) => {
  await throughRelay(t, 'fxprog', async (sink) => {
    const filter = spawn(join(build, 'sound_filter'), [`${sink}.monitor`, 'kit_sink'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    filter.stdout.on('data', (d) => { out += d; });
    assert.ok(await waitFor(() => out.includes('filtering'), 5000), 'the filter runs');
    return async () => {
      filter.kill();
      if (filter.exitCode === null && filter.signalCode === null) await new Promise((r) => filter.once('exit', r));
    };
  });
});

test('a filter made of a shell pipeline carrying our own tree\'s sound', async (t) => {
  await throughRelay(t, 'fxpipe', async (sink) => {
    const raw = '--raw --format=float32le --rate=48000 --channels=2 --latency-msec=20';
    const pipe = spawn('sh', ['-c', `parec -d ${sink}.monitor ${raw} | pacat -d kit_sink ${raw}`], { stdio: 'ignore', detached: true });
    const relaying = () => sinkInputs().some((i) => i.properties?.['application.process.binary'] === 'pacat' &&
      i.properties?.['application.name'] !== 'audio-kit-keepalive');
    assert.ok(await waitFor(relaying, 5000), 'the pipeline plays');
    return async () => {
      // The whole pipeline: its own process group.
      process.kill(-pipe.pid, 'SIGTERM');
      if (pipe.exitCode === null && pipe.signalCode === null) await new Promise((r) => pipe.once('exit', r));
    };
  });
});

test('sinks at 44.1 kHz and in 16 bits: 48 kHz float stereo at the right pitch', async (t) => {
  const rows = [
    { sink: 'cd', args: ['rate=44100', 'format=s16le'], freq: 1000 },
    { sink: 'pcm16', args: ['rate=48000', 'format=s16le'], freq: 1250 },
  ];
  for (const row of rows) {
    const id = load('module-null-sink', `sink_name=${row.sink}`, 'channels=2', ...row.args);
    const p = await program(`on-${row.sink}`);
    await p.win.tone('s', row.freq, { sink: row.sink });
    await waitFor(() => p.win.onset('s'), 5000);
    for (const kind of ['monitor', 'window']) {
      await t.test(`${row.sink} (${row.args.join(' ')}), ${kind}`, async () => {
        const { reply, sound, seconds } = await listen(kind, kind === 'monitor' ? '1' : p.id, [row.freq]);
        assert.deepEqual(reply, { audio: true, ok: true });
        // Pitch: the tone where it was played, nothing at the pitches a rate taken for
        // another would give.
        const shifted = [row.freq * 48000 / 44100, row.freq * 44100 / 48000].map(Math.round);
        const got = levels(sound.samples, [row.freq, ...shifted]);
        assert.ok(got[row.freq] > HEARD, JSON.stringify(got));
        for (const f of shifted) assert.ok(got[f] < got[row.freq] / 10, JSON.stringify(got));
        // 48000 frames a second of stereo.
        const rate = sound.samples.length / 2 / seconds;
        assert.ok(rate > 48000 * 0.85 && rate < 48000 * 1.15, `${Math.round(rate)} frames/s`);
        assert.ok(sound.messages.every((n) => n % 2 === 0), 'whole stereo frames');
      });
    }
    await p.win.stopTone('s');
    unload(id);
  }
});

// PulseAudio takes at most 256 recordings of a source; PipeWire sets no bound.
const unbounded = process.env.TALVORO_KIT_SOUND === 'pipewire' && 'PipeWire takes any number of recordings';
test('a stream that can never be recorded is tried again slowly, and the rest is heard', { skip: unbounded }, async (t) => {
  // Every recording of the sink "full" fails once its monitor holds all the server takes.
  const full = load('module-null-sink', 'sink_name=full', 'rate=48000', 'channels=2', 'format=float32le');
  const filler = spawn(join(build, 'monitor_filler'), ['full.monitor'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  filler.stdout.on('data', (d) => { out += d; });
  try {
    assert.ok(await waitFor(() => /full|unlimited/.test(out), 20000), 'the monitor fills');
    if (out.includes('unlimited')) {
      t.skip('this server takes any number of recordings');
      return;
    }
    const stuck = await program('unrecordable');
    const heard = await program('recordable');
    await stuck.win.tone('s', 1100, { sink: 'full' });
    await heard.win.tone('h', 1400);
    await waitFor(() => stuck.win.onset('s') && heard.win.onset('h'), 5000);
    // Bounds in clock ticks for 3 s: recording every other stream costs the monitor
    // share more than the window share its silence.
    for (const [kind, id, present, most] of [['monitor', '1', [1400], 25], ['window', stuck.id, [], 12]]) {
      await t.test(`${kind} share`, async () => {
        const share = await start(kind, id);
        const sound = collectSound(share);
        assert.deepEqual(await share.replied, { audio: true, ok: true });
        await sleep(500);
        const before = threadTicks(host.pid, 'talvoro-som');
        await sleep(3000);
        const ticks = threadTicks(host.pid, 'talvoro-som') - before;
        share.ws.terminate();
        await share.ended;
        // Recording the rest costs a few ticks in 3 s; trying the failed stream again
        // at once costs the thread whatever the machine gives it.
        t.diagnostic(`${kind}: the sound thread used ${ticks} ticks in 3 s`);
        assert.ok(ticks <= most, `the sound thread used ${ticks} ticks in 3 s`);
        for (const f of present) assert.ok(toneLevel(sound.samples, f, 24000) > HEARD, `${f} Hz heard`);
        assert.ok(sound.samples.length >= 2 * 48000 * 2, `${sound.samples.length} samples`);
      });
    }
    await stuck.win.stopTone('s');
    await heard.win.stopTone('h');
  } finally {
    filler.kill();
    if (filler.exitCode === null && filler.signalCode === null) await new Promise((r) => filler.once('exit', r));
    unload(full);
  }
});
