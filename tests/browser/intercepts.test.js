'use strict';
// Camera-button and share-button intercepts in the room page.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib');

let browser;
let room;
let cap;
let pics;

before(async () => {
  cap = await L.startCapture();
  browser = await L.launch();
  room = await L.serveRoom();
  pics = await L.makeJpegs(browser, [
    { w: 200, h: 100, color: '#1d4ed8', text: 'A' },
    { w: 240, h: 120, color: '#15803d', text: 'B' },
    { w: 160, h: 90, color: '#b91c1c', text: 'C' },
  ]);
});

after(async () => {
  await browser?.close();
  await room?.close();
  await cap?.close();
});

async function openRoom(t, { clock = false } = {}) {
  const ctx = await L.newContext(browser, { media: [{ hosts: ['127.0.0.1'], devices: [] }] });
  t.after(() => ctx.close());
  if (clock) await ctx.clock.install();
  // The room under the shell's stand-in page, whose picker the share button's asks open.
  const { page, frame } = await L.openStandin(ctx, `${room.url}/index.html`);
  return L.roomView(page, frame);
}

const log = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.roomLog)));
const named = async (page, name) => (await log(page)).filter((e) => e[0] === name);
const probes = (page) => page.evaluate(() => window.__media.calls.filter((c) => c.video && !c.audio).length);
const WARN = 'Não achei câmera neste PC. O microfone continua ligado.';

test('camera button: on passes through, off is checked first, then started', async (t) => {
  const page = await openRoom(t);
  await page.evaluate(() => window.joinCall(true));
  await page.click('#camerabutton');
  assert.equal((await named(page, 'room:camerabutton')).length, 1, 'camera on: the room turns it off');
  assert.equal(await probes(page), 0);

  // Camera now off, in a call: the click is swallowed, probed, and the room starts its camera.
  await page.click('#camerabutton .icon');
  await L.until(async () => (await named(page, 'addLocalMedia')).length, { what: 'addLocalMedia' });
  assert.deepEqual(await named(page, 'addLocalMedia'), [['addLocalMedia', 'local-1']]);
  assert.equal((await named(page, 'room:camerabutton')).length, 1);
  assert.deepEqual(await page.evaluate(() => window.__media.calls.at(-2)), { audio: false, video: true }, 'probe bypasses mic forcing');
  assert.deepEqual(await page.evaluate(() => window.__media.opened.at(-2).getTracks().map((tr) => tr.readyState)), ['ended']);

  const fresh = await openRoom(t);
  await fresh.click('#camerabutton');
  await L.until(async () => (await named(fresh, 'addLocalMedia')).length, { what: 'addLocalMedia without a call' });
  assert.deepEqual(await named(fresh, 'addLocalMedia'), [['addLocalMedia']]);
});

test('camera button: no camera warns; a slow camera warns at 1500 ms and is not started', async (t) => {
  const page = await openRoom(t, { clock: true });
  await page.evaluate(() => { window.__media.videoFail = 'NotFoundError'; });
  await page.click('#camerabutton');
  await L.until(async () => (await named(page, 'displayWarning')).length, { what: 'warning' });
  assert.deepEqual(await named(page, 'displayWarning'), [['displayWarning', WARN]]);

  await page.clock.pauseAt(Date.now() + 1000);
  await page.evaluate(() => { window.__media.videoFail = null; window.__media.videoDelayMs = 2000; });
  await page.click('#camerabutton');
  await page.click('#camerabutton'); // swallowed, no second check
  assert.equal(await probes(page), 2);
  await page.clock.runFor(1499);
  assert.equal((await named(page, 'displayWarning')).length, 1);
  await page.clock.runFor(1);
  await L.until(async () => (await named(page, 'displayWarning')).length === 2, { what: 'late warning' });
  await page.clock.runFor(600);
  await L.until(() => page.evaluate(() => window.__media.opened.length === 1), { what: 'late probe stream' });
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(await page.evaluate(() => window.__media.opened[0].getTracks().map((tr) => tr.readyState)), ['ended']);
  assert.deepEqual(await named(page, 'addLocalMedia'), []);
  assert.deepEqual(await named(page, 'room:camerabutton'), []);
  await page.click('#camerabutton');
  assert.equal(await probes(page), 3, 'a new click starts a new check');
});

test('share button: reaches the room without a share; while live it retargets the same stream', async (t) => {
  const page = await openRoom(t);
  const LIST = { monitors: [{ id: '1', name: 'Tela' }], windows: [{ id: '5', title: 'Editor' }] };
  const width = () => page.evaluate(() => document.getElementById('sharevideo').videoWidth);

  await page.click('#sharebutton span');
  (await cap.next('list')).json(LIST);
  await page.locator('[data-pick="1"]').first().click();
  await page.getByRole('button', { name: 'Compartilhar', exact: true }).click();
  const first = await cap.next('start');
  first.json({ ok: true, audio: false });
  await L.until(async () => (await named(page, 'share:stream')).length, { what: 'room share' });
  first.video(pics[0].bytes);
  await L.until(async () => (await width()) === 200, { what: 'first source shown' });
  const trackId = await page.evaluate(() => { window.__first = window.roomShare; return window.roomShare.getVideoTracks()[0].id; });

  // Cancelling the picker leaves the share as it was.
  await page.click('#sharebutton');
  const list = await cap.next('list');
  list.json(LIST);
  await page.getByRole('button', { name: 'Cancelar' }).click();
  await list.closed;
  assert.equal((await named(page, 'room:sharebutton')).length, 1);

  let firstClosed = false;
  first.closed.then(() => { firstClosed = true; });
  await page.click('#sharebutton');
  (await cap.next('list')).json(LIST);
  await page.locator('[data-pick="1"]').nth(1).click();
  await page.getByRole('button', { name: 'Compartilhar', exact: true }).click();
  const second = await cap.next('start');
  assert.equal(second.raw, '{"op":"start","kind":"window","id":"5","video":"i420","adapt":true}');
  assert.equal(firstClosed, false, 'the first share runs until the new one answers');
  second.json({ ok: true, audio: false });
  await first.closed;
  second.video(pics[1].bytes);
  await L.until(async () => (await width()) === 240, { what: 'second source shown' });
  assert.deepEqual(await page.evaluate(() => [window.roomShare === window.__first, window.roomShare.getVideoTracks()[0].id, window.roomShare.getVideoTracks()[0].readyState]),
    [true, trackId, 'live']);
  assert.equal((await named(page, 'room:sharebutton')).length, 1);
  assert.equal((await named(page, 'share:stream')).length, 1);

  await page.evaluate(() => window.roomShare.getVideoTracks()[0].stop());
  await second.closed;
  await page.click('#sharebutton');
  await L.until(async () => (await named(page, 'room:sharebutton')).length === 2, { what: 'room handler after the share ended' });
  (await cap.next('list')).json(LIST);
  await page.getByRole('button', { name: 'Cancelar' }).click();
});

const LIST = { monitors: [{ id: '1', name: 'Tela' }], windows: [{ id: '5', title: 'Editor' }] };
const closes = (conn, what) => Promise.race([conn.closed, new Promise((_, reject) => {
  setTimeout(() => reject(new Error(`timed out waiting for ${what} to close`)), 5000).unref();
})]);
const isOpen = (conn) => Promise.race([conn.closed.then(() => false), new Promise((r) => setTimeout(() => r(true), 300))]);
const shownWidth = (page) => page.evaluate(() => document.getElementById('sharevideo').videoWidth);

// Picks tile n in the open picker after answering its list; returns the start connection it dials.
async function pick(page, n) {
  (await cap.next('list')).json(LIST);
  await page.locator('[data-pick="1"]').nth(n).click();
  await page.getByRole('button', { name: 'Compartilhar', exact: true }).click();
  return cap.next('start');
}

// The room's own share through its button; returns the start connection, already showing pics[0].
async function liveShare(page) {
  await page.click('#sharebutton');
  const start = await pick(page, 0);
  start.json({ ok: true, audio: false });
  await L.until(async () => (await named(page, 'share:stream')).length, { what: 'room share' });
  start.video(pics[0].bytes);
  await L.until(async () => (await shownWidth(page)) === 200, { what: 'first source shown' });
  return start;
}

test('share button: a refused or broken start leaves the live share on its source', async (t) => {
  const cases = [
    ['refused', (c) => c.json({ ok: false, error: 'a janela sumiu' })],
    ['closed before the reply', (c) => c.close()],
  ];
  const page = await openRoom(t);
  const first = await liveShare(page);
  const track = () => page.evaluate(() => [window.roomShare.getVideoTracks()[0].id, window.roomShare.getVideoTracks()[0].readyState]);
  const before = await track();
  let width = 200;
  for (const [name, misbehave] of cases) {
    await page.click('#sharebutton');
    const start = await pick(page, 1);
    misbehave(start);
    await closes(start, name);
    assert.equal(await isOpen(first), true, name);
    // The first source still feeds the same track.
    const pic = width === 200 ? pics[2] : pics[0];
    first.video(pic.bytes);
    width = width === 200 ? 160 : 200;
    await L.until(async () => (await shownWidth(page)) === width, { what: `first source after ${name}` });
    assert.deepEqual(await track(), before, name);
  }
  assert.equal((await named(page, 'room:sharebutton')).length, 1);
  assert.deepEqual(await named(page, 'share:error'), []);
});

test('share button: a share that ended while its picker was open leaves no session behind', async (t) => {
  // [name, start reply, what breaks the new stream]
  const cases = [
    ['its stream is built, held by nobody, and stopped', { ok: true, audio: false }, () => {}],
    ['its stream cannot be built', { ok: true, audio: true }, () => {
      AudioContext.prototype.resume = () => Promise.reject(new DOMException('sem saída', 'InvalidStateError'));
    }],
  ];
  for (const [name, reply, breakStream] of cases) {
    const page = await openRoom(t);
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const first = await liveShare(page);
    await page.click('#sharebutton');
    const list = await cap.next('list');
    await page.evaluate(() => window.roomShare.getVideoTracks()[0].stop());
    await first.closed;
    await page.evaluate(breakStream);
    list.json(LIST);
    await page.locator('[data-pick="1"]').nth(1).click();
    await page.getByRole('button', { name: 'Compartilhar', exact: true }).click();
    const start = await cap.next('start');
    start.json(reply);
    await closes(start, `${name}: the unheld session`);
    assert.equal((await named(page, 'share:stream')).length, 1, name);
    // No share is live any more: the button is the room's again.
    await page.click('#sharebutton');
    await L.until(async () => (await named(page, 'room:sharebutton')).length === 2, { what: `${name}: room handler` });
    (await cap.next('list')).json(LIST);
    await page.getByRole('button', { name: 'Cancelar' }).click();
    assert.deepEqual(errors, [], name);
    await page.close();
  }
});

test('share button: a second share that went live while the start was pending is moved, not stopped', async (t) => {
  const page = await openRoom(t);
  await liveShare(page);
  await page.click('#sharebutton');
  const moving = await pick(page, 1);

  // Meanwhile the room starts another share of its own, which becomes the live one.
  await page.evaluate(() => { navigator.mediaDevices.getDisplayMedia({ video: true }).then((s) => { window.__second = s; }); });
  const second = await pick(page, 0);
  second.json({ ok: true, audio: false });
  await L.until(() => page.evaluate(() => !!window.__second), { what: 'second share' });

  moving.json({ ok: true, audio: false });
  await closes(second, 'the moved share\'s old session');
  // What a viewer of the second stream sees, whichever way pictures reach its track.
  await page.evaluate(() => {
    const el = document.createElement('video');
    el.muted = true;
    el.srcObject = window.__second;
    el.play();
    window.__secondView = el;
  });
  moving.video(pics[1].bytes);
  const state = () => page.evaluate(() => [window.__second.getVideoTracks()[0].readyState, window.__secondView.videoWidth]);
  await L.until(async () => (await state())[1] === 240, { what: 'the moved share painted' });
  assert.deepEqual(await state(), ['live', 240]);
  assert.equal(await isOpen(moving), true);
});

// Runs in the page before the script: records the listeners added to the window and the document.
function listenerLog() {
  const seen = [];
  window.__listeners = seen;
  const add = EventTarget.prototype.addEventListener;
  EventTarget.prototype.addEventListener = function addEventListener(type, ...rest) {
    if (this === window || this === document) seen.push(`${this === window ? 'window' : 'document'} ${type}`);
    return add.call(this, type, ...rest);
  };
}

test('a room page without media devices gets no patch, listener or intercept', async (t) => {
  const cases = [
    // [name, media devices missing, listeners the script adds]
    ['with media devices (control)', false, ['document click', 'document click', 'document pointerdown', 'window message', 'window message']],
    ['without media devices', true, []],
  ];
  for (const [name, missing, listeners] of cases) {
    const ctx = await L.newContext(browser, {
      media: [{ hosts: ['127.0.0.1'], devices: [], none: missing }],
      extra: [[listenerLog]],
    });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    await page.goto(`${room.url}/index.html`);
    const own = await page.evaluate(() => ({
      listeners: window.__listeners.slice().sort(),
      globals: Object.keys(window).filter((k) => k.startsWith('__talvoro')),
    }));
    assert.deepEqual(own.listeners, listeners, name);
    assert.deepEqual(own.globals, missing ? [] : ['__talvoroMicChosen', '__talvoroMicId', '__talvoroMicStrict'], name);

    // The top room page is its own parent: a list request from it is answered only by the script.
    await page.evaluate(() => {
      window.__answers = [];
      window.addEventListener('message', (e) => { if (e.data && e.data.t === 'talvoro-mics') window.__answers.push(e.data); });
      window.postMessage({ t: 'talvoro-list-mics' }, '*');
    });
    if (!missing) await L.until(() => page.evaluate(() => window.__answers.length), { what: `${name}: mic list answer` });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.evaluate(() => window.__answers.length), missing ? 0 : 1, name);

    // Camera button with the camera off: the script swallows it, or the room's own handler runs.
    await page.click('#camerabutton');
    await L.until(async () => (await named(page, 'addLocalMedia')).length, { what: `${name}: room camera start` });
    assert.equal((await named(page, 'room:camerabutton')).length, missing ? 1 : 0, name);
    assert.deepEqual(await named(page, 'displayWarning'), [], name);

    if (missing) {
      // The room's own share action runs, and fails on its own missing media devices.
      await page.click('#sharebutton');
      await L.until(async () => (await named(page, 'room:sharebutton')).length, { what: 'room share button' });
      await L.until(() => errors.length, { what: 'the room\'s own error' });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(cap.pending('list'), 0);
      assert.deepEqual(errors.map((e) => [e.name, /getDisplayMedia/.test(e.message), /room\.js/.test(e.stack)]), [['TypeError', true, true]]);
    } else {
      assert.deepEqual(errors, [], name);
    }
  }
});
