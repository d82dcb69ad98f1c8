// A room address that parsers read differently: the camera and microphone go where the
// browser loads the room, as the capture server's origin check decides too.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import * as L from './lib.mjs';

let room;
let other;

before(async () => {
  room = await L.serveRoom('127.0.0.1');
  other = await L.serveRoom('127.0.0.2');
});

after(async () => {
  await room?.close();
  await other?.close();
});

function askMedia(frame, constraints) {
  return frame.evaluate((c) => {
    const asked = navigator.mediaDevices.getUserMedia(c).then((s) => {
      const tracks = s.getTracks().map((tr) => [tr.kind, tr.readyState]);
      s.getTracks().forEach((tr) => tr.stop());
      return { ok: tracks };
    }, (e) => ({ err: e.name }));
    return Promise.race([asked, new Promise((r) => setTimeout(() => r({ pending: true }), 10000))]);
  }, constraints);
}

function addFrame(frame, src) {
  return frame.evaluate((s) => new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.allow = 'microphone; camera';
    f.src = s;
    f.addEventListener('load', () => resolve(true), { once: true });
    setTimeout(() => resolve(false), 10000);
    document.body.appendChild(f);
  }), src);
}

// 'open' or the HTTP status of the refused upgrade.
function upgrade(origin) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${L.CAPTURE_PORT}/`, { origin });
    ws.on('open', () => { ws.terminate(); resolve('open'); });
    ws.on('unexpected-response', (_, res) => { resolve(res.statusCode); ws.terminate(); });
    ws.on('error', () => resolve('error'));
  });
}

test('a backslash before "@" in the room address: the loaded room gets the devices, the host after "@" does not',
  L.GROUP, async (t) => {
  // The browser ends the host at the backslash and loads 127.0.0.1 ("/@127.0.0.2:…/../index.html" is
  // "/index.html"); a parser that takes the backslash into the user name sees 127.0.0.2.
  const otherPort = new URL(other.origin).port;
  const serverUrl = `${room.origin}\\@127.0.0.2:${otherPort}/../index.html`;
  const app = await L.start(t, { settings: { server_url: serverUrl, start_mode: 'off', audio_device: '' } });
  const roomFrame = await L.frameAt(app, room.url, 'room');

  assert.deepEqual(await askMedia(roomFrame, { audio: true }), { ok: [['audio', 'live']] }, 'room microphone');
  assert.deepEqual(await askMedia(roomFrame, { video: true }), { ok: [['video', 'live']] }, 'room camera');
  const thirdUrl = `${other.origin}/index.html?third=1`;
  assert.ok(await addFrame(roomFrame, thirdUrl), 'frame of the host after "@" loaded');
  const third = await L.frameAt(app, thirdUrl, 'frame of the host after "@"');
  assert.deepEqual(await askMedia(third, { audio: true }), { err: 'NotAllowedError' }, 'its microphone');
  assert.deepEqual(await askMedia(third, { video: true }), { err: 'NotAllowedError' }, 'its camera');

  await L.until(async () => (await upgrade(room.origin)) === 'open', { what: 'the capture server for the room' });
  assert.equal(await upgrade(other.origin), 403, 'the capture server for the host after "@"');
});
