// The microphone stored in the settings, in the real program: used by the room after a start and
// after a reload, and a switch during a call leaves exactly one live microphone track. The engine's
// fake capture devices stand in for microphones.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as L from './lib.mjs';

let room;

before(async () => {
  room = await L.serveRoom('127.0.0.1');
});

after(async () => {
  await room?.close();
});

// Every track the room's documents get hold of passes through these two methods: the room's
// own call set-up and the integration script's switch both read their streams with them.
function watchTracks(frame) {
  return frame.evaluate(() => {
    const seen = new Set();
    window.__seenTracks = seen;
    for (const m of ['getTracks', 'getAudioTracks']) {
      const orig = MediaStream.prototype[m];
      MediaStream.prototype[m] = function () {
        const r = orig.call(this);
        r.forEach((tr) => seen.add(tr));
        return r;
      };
    }
  });
}

const liveMics = (frame) => frame.evaluate(() => [...window.__seenTracks]
  .filter((tr) => tr.kind === 'audio' && tr.readyState === 'live').map((tr) => tr.getSettings().deviceId));

// The device the call sends.
const sending = (frame) => frame.evaluate(() => {
  const rec = window.findUpMedia && window.findUpMedia('camera');
  const sender = rec && rec.pc.getSenders().find((s) => s.track && s.track.kind === 'audio');
  return sender ? { id: sender.track.getSettings().deviceId, label: sender.track.label } : null;
});

async function join(frame) {
  await frame.evaluate(() => document.getElementById('joinbutton').click());
  await L.until(() => frame.evaluate(() => document.getElementById('status').textContent === 'Na chamada com microfone.'),
    { what: 'the room to join the call' });
  return sending(frame);
}

// The room's ids of the engine's fake microphones: [{ id, label }], without "default".
const roomMics = async (frame) => (await frame.evaluate(async () => {
  const s = await navigator.mediaDevices.getUserMedia({ audio: true });
  s.getTracks().forEach((tr) => tr.stop());
  return (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'audioinput')
    .map((d) => ({ id: d.deviceId, label: d.label }));
})).filter((d) => d.id && d.id !== 'default' && d.id !== 'communications');

// The room page is told the chosen microphone through its updateSettings (the fixture logs it).
const roomTold = (frame, id) => L.until(() => frame.evaluate((want) => (window.roomLog || [])
  .some(([name, arg]) => name === 'updateSettings' && arg && arg.audio === want), id),
{ timeout: 10000, what: 'the stored microphone to reach the room page' });

async function reloadMain(app) {
  await app.page.evaluate(() => { window.__old = true; setTimeout(() => location.reload(), 0); });
  await L.until(() => app.page.evaluate(() => document.readyState === 'complete' && !window.__old), { what: 'the main page' });
}

async function reloadRoom(frame) {
  await frame.evaluate(() => { window.__old = true; location.reload(); });
  await L.until(() => frame.evaluate(() => !window.__old && document.readyState === 'complete'), { what: 'the reload' });
}

test('the stored microphone after a start and a reload; a switch in a call leaves one live track', L.GROUP, async (t) => {
  const home = L.makeHome();
  t.after(() => L.removeHome(home));
  const settings = { server_url: room.url, start_mode: 'off', audio_device: '' };
  const app = await L.start(t, { home, settings });
  let roomFrame = await L.frameAt(app, room.url, 'room');
  // Device ids belong to an origin (and a profile): learn the room's own.
  const mics = await roomMics(roomFrame);
  assert.ok(mics.length >= 2, `two microphones to choose from: ${JSON.stringify(mics)}`);
  // The last one is not what a plain request opens.
  const stored = mics[mics.length - 1];
  assert.ok((await L.invoke(app.page, 'save_settings', { incoming: { ...settings, audio_device: stored.id } })).ok);

  await t.test('the settings overlay lists the ids the room sees; an exact id opens its device, an unknown one is refused', L.STEP, async () => {
    // The overlay lists the shell page's own devices and stores their ids for the room.
    assert.deepEqual(await roomMics(app.page), mics);
    // Underneath the integration script, which falls back to another microphone on a refusal.
    const open = (frame, id) => frame.evaluate(async (want) => {
      try {
        const s = await MediaDevices.prototype.getUserMedia.call(navigator.mediaDevices, { audio: { deviceId: { exact: want } } });
        const tr = s.getAudioTracks()[0];
        const r = { id: tr.getSettings().deviceId, label: tr.label };
        s.getTracks().forEach((x) => x.stop());
        return r;
      } catch (e) {
        return e.name;
      }
    }, id);
    for (const [id, want] of [
      [mics[0].id, mics[0]],
      [stored.id, stored],
      ['0123456789abcdef', 'OverconstrainedError'],
    ]) assert.deepEqual(await open(roomFrame, id), want, id);
  });

  await t.test('the stored choice reaches the room page after the pages start and after a reload', L.STEP, async () => {
    await reloadMain(app);
    roomFrame = await L.frameAt(app, room.url, 'room');
    await roomTold(roomFrame, stored.id);
    await reloadRoom(roomFrame);
    await roomTold(roomFrame, stored.id);
  });

  await t.test('after the pages start and after a reload the room uses the stored microphone', L.STEP, async () => {
    await reloadMain(app);
    roomFrame = await L.frameAt(app, room.url, 'room');
    await roomTold(roomFrame, stored.id);
    await watchTracks(roomFrame);
    assert.deepEqual(await join(roomFrame), stored);
    await reloadRoom(roomFrame);
    await roomTold(roomFrame, stored.id);
    await watchTracks(roomFrame);
    assert.deepEqual(await join(roomFrame), stored);
  });

  await t.test('a switch during the call, pushed three times over, leaves one live microphone track', L.STEP, async () => {
    await reloadRoom(roomFrame);
    await watchTracks(roomFrame);
    await join(roomFrame);
    // Ids of this document; switch to the first one, which the call does not use yet.
    const next = (await roomMics(roomFrame))[0];
    // The overlay's list change (push and save), the settings-changed it causes (push) and
    // opening the overlay (push): the overlapping switches a user causes with one pick.
    await app.page.evaluate((id) => {
      const list = document.getElementById('audio_device');
      list.add(new Option('escolhido', id));
      list.value = id;
      list.dispatchEvent(new Event('change'));
      document.getElementById('settings').click();
    }, next.id);
    await L.until(async () => (await sending(roomFrame))?.id === next.id, { what: 'the call to send the new microphone' });
    // Switches still under way finish within moments; then count.
    await L.sleep(1500);
    assert.deepEqual(await liveMics(roomFrame), [next.id]);
    assert.equal((await L.invoke(app.page, 'get_settings')).ok.audio_device, next.id);
  });

  await t.test('after a start of the program the room uses the stored microphone', L.STEP, async (st) => {
    const chosen = (await L.invoke(app.page, 'get_settings')).ok.audio_device;
    await app.page.evaluate(() => { setTimeout(() => document.getElementById('close').click(), 0); });
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    const again = await L.start(st, { home });
    const frame = await L.frameAt(again, room.url, 'room');
    await roomTold(frame, chosen);
    await watchTracks(frame);
    assert.equal((await join(frame)).id, chosen);
  });
});
