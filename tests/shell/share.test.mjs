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

// Where an element of the shell's page is on the screen: the page fills the frameless window.
async function screenPoint(app, selectorFn, arg) {
  const win = await L.mainWindow(app.pid);
  const g = await L.geometry(win);
  const r = await app.page.evaluate(selectorFn, arg);
  return { x: g.x + r.x + r.w / 2, y: g.y + r.y + r.h / 2 };
}

const tileRect = (title) => {
  const tile = [...document.querySelectorAll('button[data-pick]')].find((b) => b.textContent.trim() === title);
  const r = tile.getBoundingClientRect();
  return { x: r.x, y: r.y, w: r.width, h: r.height };
};
const pickerOpen = () => !!document.querySelector('[role="dialog"]');

test('share button, the shell\'s picker with live thumbnails, a window chosen by a real click and Enter, its pixels in the room', L.GROUP, async (t) => {
  // On the right monitor, clear of the program's window.
  await windows.open('green', { title: TITLE, w: 480, h: 320, x: 2300, y: 300, color: '10c060' });
  const app = await L.start(t, { settings: { server_url: room.url, start_mode: 'off', audio_device: '' } });
  const roomFrame = await L.frameAt(app, room.url, 'room');

  await roomFrame.evaluate(() => document.getElementById('sharebutton').click());
  // The picker is the shell's: its tile of the test window, the thumbnail painted with the window's colour.
  const thumb = await L.until(() => app.page.evaluate((title) => {
    const tile = [...document.querySelectorAll('button[data-pick]')].find((b) => b.textContent.trim() === title);
    const cv = tile && tile.querySelector('canvas');
    if (!cv || cv.width === 320) return null; // still the empty placeholder
    const d = cv.getContext('2d').getImageData(Math.floor(cv.width / 2), Math.floor(cv.height / 2), 1, 1).data;
    return { w: cv.width, h: cv.height, px: [d[0], d[1], d[2]] };
  }, TITLE), { what: `a thumbnail for "${TITLE}" in the picker` });
  assert.ok(L.near(thumb.px, GREEN, 24), `thumbnail ${JSON.stringify(thumb)}`);
  assert.ok(await app.page.evaluate(() => document.querySelectorAll('button[data-pick]').length) >= 2, 'monitors and windows listed');
  // The room sees nothing of it: no tile, no title.
  assert.equal(await roomFrame.evaluate((title) => document.body.innerText.includes(title)
    || document.querySelectorAll('button[data-pick]').length, TITLE), 0);

  // A script's clicks in the shell's page choose nothing.
  await app.page.evaluate((title) => {
    [...document.querySelectorAll('button[data-pick]')].find((b) => b.textContent.trim() === title).click();
    [...document.querySelectorAll('button')].find((b) => b.textContent === 'Compartilhar').click();
  }, TITLE);
  await L.sleep(500);
  assert.equal(await app.page.evaluate(pickerOpen), true, 'the picker stays open after synthetic clicks');
  assert.equal(await app.page.evaluate(() => [...document.querySelectorAll('button')]
    .find((b) => b.textContent === 'Compartilhar').style.display), 'none', 'nothing was selected');

  // A real click selects the tile, a real Enter on it chooses.
  const at = await screenPoint(app, tileRect, TITLE);
  await L.clickAt(at.x, at.y);
  await L.until(() => app.page.evaluate(() => [...document.querySelectorAll('button')]
    .find((b) => b.textContent === 'Compartilhar').style.display === ''), { what: 'the tile selected by a real click' });
  await L.run('xdotool', ['key', 'Return']);
  await L.until(async () => !(await app.page.evaluate(pickerOpen)), { what: 'the picker closed by Enter' });

  const video = await L.until(async () => {
    const seen = await L.sharedVideoPixel(roomFrame);
    return seen && seen.px.some((x) => x > 40) ? seen : null;
  }, { what: 'the shared window in the room\'s video' });
  assert.ok(L.near(video.px, GREEN, 24), `video ${JSON.stringify(video)}`);

  await roomFrame.evaluate(() => document.getElementById('leavebutton').click());
});

test('a room that asks on its own, with nobody pressing anything, gets NotAllowedError and no picker', L.GROUP, async (t) => {
  const app = await L.start(t, { settings: { server_url: room.url, start_mode: 'off', audio_device: '' } });
  const roomFrame = await L.frameAt(app, room.url, 'room');
  // Past the 5 s a press (or the driver's own evaluate) stays active for.
  await roomFrame.evaluate(() => setTimeout(() => {
    navigator.mediaDevices.getDisplayMedia({ video: true }).then(() => { window.__own = 'stream'; }, (e) => { window.__own = e.name; });
  }, 6000));
  // Read once, after the fact: the driver's every evaluate counts as a press.
  await L.sleep(8000);
  assert.equal(await roomFrame.evaluate(() => window.__own), 'NotAllowedError');
  assert.equal(await app.page.evaluate(pickerOpen), false);
});

// A program that took the capture port before Talvoro started would get the page's requests and
// put its own picture in the room's share: the shell knows the port is not its own, tells the
// user, and asks that program nothing.
test('a squatter on the capture port: the share is refused where the user sees it, and the squatter hears nothing', L.GROUP, async (t) => {
  const { WebSocketServer } = await import('ws');
  const squatter = new WebSocketServer({ host: '127.0.0.1', port: L.CAPTURE_PORT });
  await new Promise((resolve, reject) => { squatter.once('listening', resolve); squatter.once('error', reject); });
  let asked = 0;
  squatter.on('connection', () => { asked++; });
  t.after(() => new Promise((r) => { for (const c of squatter.clients) c.terminate(); squatter.close(() => r()); }));

  const app = await L.start(t, { settings: { server_url: room.url, start_mode: 'off', audio_device: '' } });
  const roomFrame = await L.frameAt(app, room.url, 'room');
  assert.equal((await L.invoke(app.page, 'capture_access')).ok.listening, false);
  await roomFrame.evaluate(() => {
    window.__own = null;
    navigator.mediaDevices.getDisplayMedia({ video: true }).then(() => { window.__own = 'stream'; }, (e) => { window.__own = e.name; });
  });
  await L.until(() => app.page.evaluate(() => /Outro programa ocupa a porta 18772/.test(document.body.innerText)),
    { what: 'the notice in the shell\'s page' });
  assert.equal(await L.until(() => roomFrame.evaluate(() => window.__own)), 'AbortError');
  assert.equal(asked, 0, 'the squatter was never asked');
});
