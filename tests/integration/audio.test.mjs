// Loopback sound of shares, on the display kit and the audio kit: a monitor share
// carries what every program plays except the host's own process tree; a window share
// carries only its program's tree. The host itself plays 2500 Hz below a shell, as the
// room page plays the other people's voices inside Talvoro.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { build, startHost, startWindows, start, waitFor, sleep } from './capture-helpers.mjs';
import { collectSound, toneLevel, peak, threadsNamed, soundClients } from './audio-helpers.mjs';

const OWN = 2500;
// Amplitudes: players use 0.3; a busy machine may cut holes into a tone, and a tone that
// is left out reads below 0.001.
const HEARD = 0.05;
const ABSENT = 0.01;

let host;
const programs = [];
async function program(key, opts = {}) {
  const win = startWindows();
  programs.push(win);
  const id = String(await win.open(key, { title: key, w: 320, h: 200, x: 40 + 60 * programs.length, y: 60, ...opts }));
  return { win, id };
}

before(async () => {
  host = await startHost(join(build, 'tela_family_host'), [String(OWN)]);
});
after(async () => {
  for (const w of programs) await w.close();
  await host.endInput();
  await host.stop();
});

// Shares `kind`/`id`, collects its sound until `enough` says so (at most 10 s), ends it.
// By default 3 s of sound, judged on its last half second: a newly recorded stream may
// start late (PipeWire holds some back for a second).
async function listen(kind, id, enough = (s) => s.samples.length >= 3 * 2 * 48000) {
  const share = await start(kind, id);
  const sound = collectSound(share);
  const reply = await share.replied;
  await waitFor(() => enough(sound, share), 10000, 20);
  share.ws.terminate();
  await share.ended;
  return { reply, sound, share };
}

function levels(samples, freqs) {
  return Object.fromEntries(freqs.map((f) => [f, Number(toneLevel(samples, f, 24000).toFixed(4))]));
}

test('shares carry the sound of the right processes', async (t) => {
  // 440 Hz from a child of program A, 1000 Hz from a grandchild of program B.
  const a = await program('tone-a');
  const b = await program('tone-b');
  await a.win.tone('a', 440);
  await b.win.tone('b', 1000, { shell: true });
  await waitFor(() => a.win.onset('a') && b.win.onset('b'), 5000);

  const cases = [
    { name: 'monitor: every program, not our own tree', kind: 'monitor', id: '1', present: [440, 1000], absent: [OWN] },
    { name: 'window A: its child only', kind: 'window', id: a.id, present: [440], absent: [1000, OWN] },
    { name: 'window B: its grandchild only', kind: 'window', id: b.id, present: [1000], absent: [440, OWN] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { reply, sound } = await listen(c.kind, c.id);
      assert.deepEqual(reply, { audio: true, ok: true });
      const got = levels(sound.samples, [440, 1000, OWN]);
      for (const f of c.present) assert.ok(got[f] > HEARD, `${f} Hz should be heard: ${JSON.stringify(got)}`);
      for (const f of c.absent) assert.ok(got[f] < ABSENT, `${f} Hz should be absent: ${JSON.stringify(got)}`);
      // Messages of whole stereo frames, never empty, never over 4800 samples.
      assert.ok(sound.messages.every((n) => n > 0 && n <= 4800 && n % 2 === 0), `sizes ${[...new Set(sound.messages)]}`);
    });
  }
  await a.win.stopTone('a');
  await b.win.stopTone('b');
});

test('a program that starts playing after the share began is heard', async () => {
  const c = await program('late');
  const share = await start('window', c.id);
  const sound = collectSound(share);
  assert.deepEqual(await share.replied, { audio: true, ok: true });
  // Silence runs on the clock before anything plays.
  assert.ok(await waitFor(() => sound.samples.length >= 2 * 9600, 5000));
  assert.equal(peak(sound.samples), 0);
  await c.win.tone('late', 1500, { shell: true });
  const heard = await waitFor(() => toneLevel(sound.samples, 1500, 4800) > HEARD, 10000);
  share.ws.terminate();
  await share.ended;
  await c.win.stopTone('late');
  assert.ok(heard, `1500 Hz never came: ${toneLevel(sound.samples, 1500, 4800)}`);
});

test('a window whose program plays nothing gives audio true and silence', async () => {
  const d = await program('quiet');
  const { reply, sound, share } = await listen('window', d.id, (s) => s.samples.length >= 2 * 24000);
  assert.deepEqual(reply, { audio: true, ok: true });
  assert.ok(sound.samples.length >= 2 * 24000, `only ${sound.samples.length} samples`);
  assert.equal(peak(sound.samples, sound.samples.length / 2), 0);
  assert.ok(share.pictures.some((p) => p.tag === 1), 'pictures flow beside the sound');
});

test('a window without _NET_WM_PID is matched through its X client', async () => {
  const e = await program('no-pid', { no_pid: true });
  await e.win.tone('e', 700);
  await waitFor(() => e.win.onset('e'), 5000);
  const { reply, sound } = await listen('window', e.id);
  await e.win.stopTone('e');
  assert.deepEqual(reply, { audio: true, ok: true }, host.log());
  assert.ok(toneLevel(sound.samples, 700, 24000) > HEARD, `700 Hz: ${toneLevel(sound.samples, 700, 24000)}\n${host.log()}`);
});

test('the sound thread and its server connection end with the share', async () => {
  const f = await program('ending');
  const before = soundClients();
  for (const kind of ['monitor', 'window']) {
    const share = await start(kind, kind === 'monitor' ? '1' : f.id);
    assert.deepEqual(await share.replied, { audio: true, ok: true });
    assert.equal(threadsNamed(host.pid, 'talvoro-som'), 1);
    assert.equal(soundClients(), before + 1);
    share.ws.terminate();
    await share.ended;
    assert.ok(await waitFor(() => threadsNamed(host.pid, 'talvoro-som') === 0, 2000), `${kind}: the thread is still there`);
    assert.ok(await waitFor(() => soundClients() === before, 2000), `${kind}: the server connection is still there`);
  }
});
