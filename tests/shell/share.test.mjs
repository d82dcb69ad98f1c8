// The whole share path inside the real program: the demo room's share button, the picker with
// live thumbnails from the program's own capture server, a test window picked, its pixels in the
// room's video element.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWindows } from '../integration/capture-helpers.mjs';
import * as L from './lib.mjs';

let room;
let windows;

before(async () => {
  room = await L.serveRoom('127.0.0.1');
  windows = startWindows();
});

after(async () => {
  await room?.close();
  await windows?.close();
});

const TITLE = 'Janela de teste verde';
const GREEN = [0x10, 0xc0, 0x60];

test('share button, picker with live thumbnails, a window picked, its pixels in the room', L.GROUP, async (t) => {
  // On the right monitor, clear of the program's window.
  await windows.open('green', { title: TITLE, w: 480, h: 320, x: 2300, y: 300, color: '10c060' });
  const app = await L.start(t, { settings: { server_url: room.url, start_mode: 'off', audio_device: '' } });
  const roomFrame = await L.frameAt(app, room.url, 'room');

  await roomFrame.evaluate(() => document.getElementById('sharebutton').click());
  // The picker's tile of the test window, its thumbnail painted with the window's colour.
  const thumb = await L.until(() => roomFrame.evaluate((title) => {
    const tile = [...document.querySelectorAll('button[data-pick]')].find((b) => b.textContent.trim() === title);
    const cv = tile && tile.querySelector('canvas');
    if (!cv || cv.width === 320) return null; // still the empty placeholder
    const d = cv.getContext('2d').getImageData(Math.floor(cv.width / 2), Math.floor(cv.height / 2), 1, 1).data;
    return { w: cv.width, h: cv.height, px: [d[0], d[1], d[2]] };
  }, TITLE), { what: `a thumbnail for "${TITLE}" in the picker` });
  assert.ok(L.near(thumb.px, GREEN, 24), `thumbnail ${JSON.stringify(thumb)}`);
  const tiles = await roomFrame.evaluate(() => document.querySelectorAll('button[data-pick]').length);
  assert.ok(tiles >= 2, 'monitors and windows listed');

  await roomFrame.evaluate((title) => {
    [...document.querySelectorAll('button[data-pick]')].find((b) => b.textContent.trim() === title).click();
    [...document.querySelectorAll('button')].find((b) => b.textContent === 'Compartilhar').click();
  }, TITLE);

  const video = await L.until(async () => {
    const seen = await L.sharedVideoPixel(roomFrame);
    return seen && seen.px.some((x) => x > 40) ? seen : null;
  }, { what: 'the shared window in the room\'s video' });
  assert.ok(L.near(video.px, GREEN, 24), `video ${JSON.stringify(video)}`);

  await roomFrame.evaluate(() => document.getElementById('leavebutton').click());
});
