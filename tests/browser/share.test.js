'use strict';
// The share client and picker of the integration script against a scripted capture server.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const L = require('./lib');

let browser;
let room;
let cap;
let pics;
let strip; // 18 pictures of different widths, each known by its size on the track
let vp8; // VP8 streams of solid colours from PALETTE, made by the browser's encoder (see VP8_STREAMS)

before(async () => {
  cap = await L.startCapture();
  browser = await L.launch();
  room = await L.serveRoom();
  pics = await L.makeJpegs(browser, [
    { w: 200, h: 100, color: '#1d4ed8', text: 'A' },
    { w: 240, h: 120, color: '#15803d', text: 'B' },
    { w: 320, h: 180, color: '#b91c1c', text: 'Monitor 1' },
    { w: 320, h: 180, color: '#7c3aed', text: 'Monitor 2' },
    { w: 320, h: 200, color: '#0e7490', text: 'Editor' },
    { w: 320, h: 240, color: '#c2410c', text: 'Navegador' },
    { w: 320, h: 180, color: '#a16207', text: 'Jogo' },
    { w: 180, h: 320, color: '#be185d', text: 'Chat' },
  ]);
  const sizes = Array.from({ length: 18 }, (_, i) => ({ w: 100 + 4 * i, h: 60, color: '#334155', text: String(i) }));
  strip = (await L.makeJpegs(browser, sizes)).map((p, i) => ({ ...p, ...sizes[i] }));
  for (const [i, [w, h]] of [[200, 100], [240, 120], [320, 180], [320, 180], [320, 200], [320, 240], [320, 180], [180, 320]].entries()) {
    Object.assign(pics[i], { w, h });
  }
  const made = await L.makeVp8(browser, Object.values(VP8_STREAMS).map(({ w, h, frames }) => ({
    w, h, frames: frames.map((c, i) => ({ color: PALETTE[Math.abs(c)], key: i === 0 || c < 0 })),
  })));
  vp8 = Object.fromEntries(Object.keys(VP8_STREAMS).map((name, i) => [name, made[i]]));
});

// Eighteen colours 20 degrees of hue apart: a decoded frame is known by the nearest one.
const PALETTE = ['#ff0000', '#ff5500', '#ffaa00', '#ffff00', '#aaff00', '#55ff00', '#00ff00', '#00ff55', '#00ffaa',
  '#00ffff', '#00aaff', '#0055ff', '#0000ff', '#5500ff', '#aa00ff', '#ff00ff', '#ff00aa', '#ff0055'];
// Streams by name: size and each frame's palette index; the first frame and negative indices are key frames.
const VP8_STREAMS = {
  A: { w: 320, h: 180, frames: [0, 6, 12, 3] },
  B: { w: 240, h: 120, frames: [15, 9] },
  C: { w: 200, h: 100, frames: Array.from({ length: 18 }, (_, i) => i) },
  D: { w: 320, h: 180, frames: [0, 6, 12, -3, 9] },
};
function paletteIndex(hex) {
  const rgb = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
  const c = rgb(hex);
  const dist = PALETTE.map((p) => rgb(p).reduce((sum, v, i) => sum + Math.abs(v - c[i]), 0));
  const best = dist.indexOf(Math.min(...dist));
  return dist[best] <= 60 ? best : hex;
}

after(async () => {
  await browser?.close();
  await room?.close();
  await cap?.close();
});

const LIST = {
  monitors: [{ id: '1', name: 'DELL U2720Q' }, { id: '2', name: '' }],
  windows: [{ id: '42', process: 'code.exe', title: 'Editor' }, { id: 77, process: 'x.exe' }],
};

// The room in the shell's stand-in page: evaluate reaches the room, locators and input the window.
async function openRoom(t, { clock = false, nested = false, extra, viewport } = {}) {
  const context = await L.newContext(browser, { probe: true, extra, viewport });
  t.after(() => context.close());
  if (clock) await context.clock.install();
  const { page, frame } = await L.openStandin(context, `${room.url}/index.html${nested ? '?nested=1' : ''}`);
  return L.roomView(page, frame);
}

// Starts getDisplayMedia in the frame; the outcome lands in window.__gdm.
function startShare(frame) {
  return frame.evaluate(() => {
    window.__gdm = null;
    navigator.mediaDevices.getDisplayMedia({ video: true, audio: true }).then((s) => {
      window.__share = s;
      window.__gdm = { ok: true, video: s.getVideoTracks().length, audio: s.getAudioTracks().length };
    }, (e) => { window.__gdm = { ok: false, name: e.name, message: e.message }; });
  });
}

const outcome = (frame) => L.until(() => frame.evaluate(() => window.__gdm), { what: 'getDisplayMedia outcome' });
const layer = (page) => page.locator('div[style*="2147483646"]');
const shareBtn = (page) => page.getByRole('button', { name: 'Compartilhar', exact: true });

// Runs a share up to the start reply; returns the start connection.
async function share(page, reply, { frame = page, choose = 0, audioTracks = reply.audio ? 1 : 0 } = {}) {
  await startShare(frame);
  const list = await cap.next('list');
  assert.ok(list.ticket.good, 'the list request carries a good ticket');
  list.json(LIST);
  await page.locator('[data-pick="1"]').nth(choose).click();
  await shareBtn(page).click();
  const start = await cap.next('start');
  assert.ok(start.ticket.good, 'the start request carries a good ticket');
  start.json(reply);
  assert.deepEqual(await outcome(frame), { ok: true, video: 1, audio: audioTracks });
  return start;
}

const probe = (page) => page.evaluate(() => ({
  arrivals: window.__probe.arrivals.slice(), decodes: window.__probe.decodes.slice(), paints: window.__probe.paints.slice(),
}));

test('a list that never comes fails after exactly 6000 ms; messages that are not a reply do not count', async (t) => {
  const page = await openRoom(t, { clock: true });
  await page.clock.pauseAt(Date.now() + 1000);
  await startShare(page);
  const list = await cap.next('list');
  assert.equal(list.raw, '{"op":"list"}');
  list.json('not json');
  list.json({ op: 'other' });
  list.json({ monitors: null });
  list.ws.send(Buffer.from([1, 2, 3]));
  list.json({ op: 'thumb', kind: 'monitor', id: '1', image: pics[0].b64 });
  await new Promise((r) => setTimeout(r, 200));
  await page.clock.runFor(5999);
  assert.equal(await page.evaluate(() => window.__gdm), null);
  await page.clock.runFor(1);
  assert.deepEqual(await outcome(page), { ok: false, name: 'AbortError', message: 'Não deu para listar as telas' });
  await list.closed;
  assert.equal(await layer(page).count(), 0);
});

test('with no capture server listening the list fails at once, not at 6000 ms', async (t) => {
  const page = await openRoom(t, { clock: true });
  await page.clock.pauseAt(Date.now() + 1000);
  await cap.close();
  t.after(async () => { cap = await L.startCapture(); });
  await startShare(page);
  // The clock stands still, so only the connection error can end the request.
  assert.deepEqual(await outcome(page), { ok: false, name: 'AbortError', message: 'Não deu para listar as telas' });
  assert.equal(await layer(page).count(), 0);
});

test('picker: empty groups, fallback names, hidden share button, last tile wins', async (t) => {
  const page = await openRoom(t);
  await startShare(page);
  const list = await cap.next('list');
  list.json({ monitors: [], windows: [{ id: 9, title: '' }, { id: '10', title: 'Planilha' }] });
  await layer(page).waitFor();
  assert.equal(await page.getByText('Nada nesta lista.').count(), 1);
  assert.deepEqual(await page.locator('[data-pick="1"]').allInnerTexts(), ['Janela', 'Planilha']);
  assert.equal(await shareBtn(page).isVisible(), false);
  await page.locator('[data-pick="1"]').nth(1).click();
  await page.locator('[data-pick="1"]').nth(0).click();
  const borders = await page.locator('[data-pick="1"]').evaluateAll((els) => els.map((e) => e.style.borderColor));
  assert.deepEqual(borders, ['rgb(220, 38, 38)', 'rgb(107, 112, 120)']);
  await shareBtn(page).click();
  await list.closed;
  assert.equal(await layer(page).count(), 0);
  const start = await cap.next('start');
  assert.equal(start.raw, '{"op":"start","kind":"window","id":"9","video":"i420","adapt":true}');
  start.json({ ok: true, audio: false });
  assert.equal((await outcome(page)).ok, true);

  const both = await openRoom(t);
  await startShare(both);
  (await cap.next('list')).json({ windows: null, monitors: [] });
  await layer(both).waitFor();
  assert.equal(await both.getByText('Nada nesta lista.').count(), 2);
});

test('every way of closing the picker without a choice rejects with NotAllowedError', async (t) => {
  const ways = {
    Cancelar: (page) => page.getByRole('button', { name: 'Cancelar' }).click(),
    'close button': (page) => page.getByRole('button', { name: 'Fechar' }).click(),
    'dimmed area': (page) => layer(page).click({ position: { x: 5, y: 5 } }),
  };
  const page = await openRoom(t);
  for (const [name, close] of Object.entries(ways)) {
    await startShare(page);
    const list = await cap.next('list');
    list.json(LIST);
    await layer(page).waitFor();
    await page.getByText('Janelas e jogos').click(); // inside the card: stays open
    assert.equal(await layer(page).count(), 1, name);
    await close(page);
    assert.deepEqual(await outcome(page), { ok: false, name: 'NotAllowedError', message: 'Compartilhamento cancelado' }, name);
    await list.closed;
    assert.equal(await layer(page).count(), 0, name);
  }
  assert.equal(cap.pending('start'), 0);
});

// The picker is a dialog of the shell's page: named for screen readers, worked from the keyboard,
// and blind to clicks a script makes.
test('picker from the keyboard: focus in, arrows and Tab among tiles, Enter chooses, Escape cancels; names for screen readers', async (t) => {
  const page = await openRoom(t, { viewport: { width: 1280, height: 720 } });
  const focused = () => page.top.evaluate(() => {
    const a = document.activeElement;
    return a ? a.getAttribute('aria-label') || a.textContent : null;
  });
  const list = { monitors: [{ id: '1', name: 'Tela A' }, { id: '2', name: 'Tela B' }],
    windows: [{ id: '7', title: 'Editor' }, { id: '8', title: 'Chat' }, { id: '9', title: 'Jogo' }] };

  await startShare(page);
  (await cap.next('list')).json(list);
  await layer(page).waitFor();
  assert.ok(await page.getByRole('dialog', { name: 'Compartilhar' }).isVisible());
  assert.deepEqual(await page.getByRole('group').evaluateAll((gs) => gs.map((g) => g.getAttribute('aria-labelledby'))).then(
    (ids) => page.top.evaluate((x) => x.map((id) => document.getElementById(id).textContent), ids)), ['Monitores', 'Janelas e jogos']);
  assert.ok(await page.getByRole('button', { name: 'Chat' }).isVisible(), 'a tile is named by its source');
  assert.equal(await focused(), 'Tela A', 'focus moves into the picker');
  // Four tiles a row: down goes to the tile below, the next group's row included.
  const keys = [['ArrowRight', 'Tela B'], ['ArrowDown', 'Chat'], ['ArrowRight', 'Jogo'], ['ArrowLeft', 'Chat'],
    ['ArrowUp', 'Tela B'], ['Tab', 'Editor'], ['Shift+Tab', 'Tela B'], ['Shift+Tab', 'Tela A'],
    ['Shift+Tab', 'Fechar'], ['Shift+Tab', 'Cancelar'], ['Tab', 'Fechar']];
  for (const [key, want] of keys) {
    await page.keyboard.press(key);
    assert.equal(await focused(), want, key);
  }
  await page.keyboard.press('Escape');
  assert.deepEqual(await outcome(page), { ok: false, name: 'NotAllowedError', message: 'Compartilhamento cancelado' });
  assert.equal(await layer(page).count(), 0);

  // A script's clicks choose nothing; Enter on a tile chooses it; focus goes back where it was.
  const before = await page.top.evaluate(() => document.activeElement && document.activeElement.id);
  await startShare(page);
  (await cap.next('list')).json(list);
  await layer(page).waitFor();
  await page.top.evaluate(() => {
    document.querySelectorAll('[data-pick="1"]')[3].click();
    [...document.querySelectorAll('button')].find((b) => b.textContent === 'Compartilhar').click();
  });
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await shareBtn(page).isVisible(), false, 'a synthetic click selects nothing');
  assert.equal(cap.pending('start'), 0);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  const start = await cap.next('start');
  assert.equal(start.raw, '{"op":"start","kind":"window","id":"7","video":"i420","adapt":true}');
  assert.ok(start.ticket.good);
  start.json({ ok: true, audio: false });
  assert.equal((await outcome(page)).ok, true);
  assert.equal(await page.top.evaluate(() => document.activeElement && document.activeElement.id), before);
});

test('a room that asks with no press gets NotAllowedError and no list; a foreign frame in the room gets no picker', async (t) => {
  // The room's own code calls getDisplayMedia as it loads, before anyone pressed anything.
  const atLoad = () => addEventListener('load', () => {
    if (location.search.includes('inner')) return;
    navigator.mediaDevices.getDisplayMedia({ video: true }).then(
      () => { window.__atLoad = { ok: true }; }, (e) => { window.__atLoad = { ok: false, name: e.name }; });
  });
  const page = await openRoom(t, { extra: [[atLoad]] });
  assert.deepEqual(await L.until(() => page.evaluate(() => window.__atLoad)), { ok: false, name: 'NotAllowedError' });
  // A page of another origin inside the room asks the shell straight away: no picker, only no.
  const foreign = await page.evaluate((url) => new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.src = url;
    f.onload = () => resolve(true);
    document.body.appendChild(f);
  }), `${room.other}/leave.html`);
  assert.ok(foreign);
  const other = await L.roomFrame(page.top, `${room.other}/leave.html`);
  const answer = await other.evaluate(() => new Promise((resolve) => {
    addEventListener('message', (e) => { if (e.data && e.data.t === 'talvoro-share-choice') resolve(e.data.error && e.data.error.name); });
    window.top.postMessage({ t: 'talvoro-share-ask', n: 1 }, '*');
  }));
  assert.equal(answer, 'NotAllowedError');
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(cap.pending('list'), 0);
  assert.equal(await layer(page).count(), 0);
});

test('a server that cannot prove the key is an impostor: the user is told and nothing is started', async (t) => {
  const page = await openRoom(t);
  await startShare(page);
  // A program that took the port answers as the server would, but without the proof.
  (await cap.next('list')).json({ ...LIST, proof: 'f'.repeat(64) });
  const notice = page.getByText(/Outro programa ocupa a porta 18772/);
  await notice.waitFor();
  const out = await outcome(page);
  assert.equal(out.name, 'AbortError');
  assert.match(out.message, /Outro programa ocupa a porta 18772/);
  assert.equal(await page.locator('[data-pick="1"]').count(), 0, 'no tile of the impostor is shown');
  await page.getByRole('button', { name: 'Fechar' }).first().click();
  assert.equal(await notice.count(), 0);

  // And a start reply without the proof gives no stream, whatever pictures follow.
  await startShare(page);
  (await cap.next('list')).json(LIST);
  await page.locator('[data-pick="1"]').first().click();
  await shareBtn(page).click();
  const start = await cap.next('start');
  start.json({ ok: true, audio: false, proof: null });
  assert.deepEqual(await outcome(page), { ok: false, name: 'AbortError', message: 'Não deu para compartilhar a tela' });
  await start.closed;

  // A shell whose own server never got the port says so without asking anyone.
  const context = await L.newContext(browser, { probe: true });
  t.after(() => context.close());
  const lost = await L.openStandin(context, `${room.url}/index.html`, { listening: false });
  await startShare(lost.frame);
  await lost.page.getByText(/Outro programa ocupa a porta 18772/).waitFor();
  assert.equal((await outcome(lost.frame)).name, 'AbortError');
  assert.equal(cap.pending('list'), 0);
});

test('thumbnails: dropped before the picker, painted after at their own size, junk ignored', async (t) => {
  const page = await openRoom(t);
  await startShare(page);
  const list = await cap.next('list');
  list.json({ op: 'thumb', kind: 'monitor', id: '1', image: pics[1].b64 });
  list.json(LIST);
  list.json({ op: 'thumb', kind: 'window', id: '77', image: pics[1].b64 });
  list.json({ op: 'thumb', kind: 'window', id: '42', image: 'bm90IGEganBlZw==' });
  list.json({ op: 'thumb', kind: 'window', id: '999', image: pics[0].b64 });
  list.json({ op: 'thumb', kind: 'monitor', id: '2', image: pics[0].b64 });
  const sizes = () => page.locator('[data-pick="1"] canvas').evaluateAll((cs) => cs.map((c) => `${c.width}x${c.height}`));
  await L.until(async () => (await sizes())[1] === '200x100', { what: 'monitor 2 thumbnail' });
  await L.until(async () => (await sizes())[3] === '240x120', { what: 'window 77 thumbnail' });
  assert.deepEqual(await sizes(), ['320x180', '200x100', '320x180', '240x120']);
  await page.getByRole('button', { name: 'Cancelar' }).click();
  assert.equal((await outcome(page)).name, 'NotAllowedError');
});

test('refused or broken start connections reject with AbortError and the right text', async (t) => {
  const cases = [
    ['ok false without text', (c) => c.json({ ok: false }), 'Não deu para compartilhar a tela'],
    ['ok false with text', (c) => c.json({ ok: false, error: 'a captura do Windows nao abriu' }), 'a captura do Windows nao abriu'],
    ['closed before the reply', (c) => c.close(), 'Não deu para compartilhar a tela'],
    ['reply that is not JSON', (c) => c.json('{oops'), 'Não deu para compartilhar a tela'],
  ];
  const page = await openRoom(t);
  for (const [name, misbehave, message] of cases) {
    await startShare(page);
    (await cap.next('list')).json(LIST);
    await page.locator('[data-pick="1"]').first().click();
    await shareBtn(page).click();
    const start = await cap.next('start');
    assert.equal(start.origin, room.url, name);
    start.ws.send(Buffer.from([1, 0xff, 0xd8])); // media before the reply is ignored
    misbehave(start);
    assert.deepEqual(await outcome(page), { ok: false, name: 'AbortError', message }, name);
    await start.closed;
  }
});

// The paths from a picture to the video track: the best this engine has, and the fallbacks.
function noTrackGenerator() {
  delete window.MediaStreamTrackGenerator;
}
function noImageDecoder() {
  delete window.ImageDecoder;
}
// An engine whose ImageDecoder exists but turns JPEG down.
function jpegRefusingImageDecoder() {
  window.ImageDecoder = class {
    decode() {
      return Promise.reject(new DOMException('no JPEG here', 'NotSupportedError'));
    }

    close() {}
  };
}
const OUTPUTS = [
  // [name, page changes, how pictures reach the track]
  ['track generator, ImageDecoder', [], 'generator'],
  ['canvas, ImageDecoder', [[noTrackGenerator]], 'canvas'],
  ['track generator, bitmap decoder', [[noImageDecoder]], 'generator'],
  ['track generator, ImageDecoder without JPEG', [[jpegRefusingImageDecoder]], 'generator'],
];
// Sizes of the pictures handed to the track; a generator re-sends a still picture after a second,
// so a repeat of the same picture is counted once.
const paints = (page) => page.evaluate(() => window.__probe.paints.map((p) => `${p.w}x${p.h}`)
  .filter((size, i, all) => i === 0 || size !== all[i - 1]));
const sizeOf = (pic) => `${pic.w}x${pic.h}`;
// The track's entries without repeats of the same picture (a generator re-sends a still one).
const changes = (list) => list.filter((d, i, all) => i === 0 || d.w !== all[i - 1].w || d.h !== all[i - 1].h || d.colour !== all[i - 1].colour);
const JUNK = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4]);

test('without audio: decoded on arrival, the newest waiting picture wins, the track takes each size, bad pictures skipped', async (t) => {
  for (const [name, extra, via] of OUTPUTS) {
    const page = await openRoom(t, { extra });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const start = await share(page, { ok: true, audio: false });
    assert.equal(await page.evaluate(() => window.__share.getVideoTracks()[0].contentHint), 'detail', name);
    const decodes = async () => (await probe(page)).decodes.map((d) => d.size);

    // While one picture decodes, of those that arrive only the newest waits for the decoder.
    await page.evaluate(() => { window.__probe.hold = true; });
    for (const i of [2, 0, 1]) start.video(pics[i].bytes);
    await L.until(async () => (await probe(page)).arrivals.length === 3, { what: `${name}: three arrivals` });
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(await decodes(), [pics[2].bytes.length], `${name}: one decode at a time`);
    await page.evaluate(() => window.__probe.release());
    await L.until(async () => (await paints(page)).length === 2, { what: `${name}: two paints` });
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(await decodes(), [2, 1].map((i) => pics[i].bytes.length), name);
    assert.deepEqual(await paints(page), ['320x180', '240x120'], `${name}: the middle one is dropped`);
    const before = (await paints(page)).length;

    // One by one, each at its own size; a picture that does not decode is skipped.
    const wanted = [];
    for (const i of [3, 0, 6]) {
      start.video(JUNK);
      start.video(pics[i].bytes);
      wanted.push(sizeOf(pics[i]));
      await L.until(async () => (await paints(page)).length === before + wanted.length, { what: `${name}: picture ${i}` });
    }
    assert.deepEqual((await paints(page)).slice(before), wanted, name);
    assert.deepEqual(await page.evaluate(() => [...new Set(window.__probe.paints.map((p) => p.via))]), [via], name);
    assert.deepEqual(errors, [], name);
  }
});

// The room's sender found where the room hands it our track, its figures faked: a sender that
// sends 10 of 60 pictures gets the server asked for 16; busy activity reports turn the hint to
// "motion" and lift the limit; calm ones turn it back to "detail".
test("the hint follows the server's activity reports; the rate asked follows what the sender sends", async (t) => {
  const page = await openRoom(t);
  const start = await share(page, { ok: true, audio: false });
  const texts = [];
  start.ws.on('message', (data, isBinary) => { if (!isBinary) texts.push(String(data)); });
  const hint = () => page.evaluate(() => window.__share.getVideoTracks()[0].contentHint);
  assert.equal(await hint(), 'detail', 'a share starts detailed');
  await page.evaluate(() => {
    RTCRtpSender.prototype.getStats = async function getStats() {
      return new Map([
        ['s', { type: 'media-source', kind: 'video', framesPerSecond: 60 }],
        ['o', { type: 'outbound-rtp', kind: 'video', framesPerSecond: 10 }],
      ]);
    };
    const pc = new RTCPeerConnection();
    pc.addTrack(window.__share.getVideoTracks()[0], window.__share);
    window.__pc = pc;
  });
  await L.until(() => texts.length > 0, { what: 'a rate message' });
  assert.deepEqual(texts, ['{"op":"rate","fps":16}']);

  const report = (moving) => start.json({ op: 'activity', pictures: 60, moving });
  report(60);
  report(60);
  await L.until(async () => (await hint()) === 'motion', { what: 'motion after busy reports' });
  await L.until(() => texts.length > 1, { what: 'the limit lifted' });
  assert.equal(texts[1], '{"op":"rate","fps":0}');
  report(0);
  report(0);
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await hint(), 'motion', 'two calm reports are not enough');
  report(0);
  await L.until(async () => (await hint()) === 'detail', { what: 'detail after calm reports' });
  // Texts that are not reports are ignored.
  start.json('not json');
  start.json({ op: 'other' });
  await page.evaluate(() => window.__share.getTracks().forEach((tr) => tr.stop()));
  await start.closed;
});

test('a pointer press resumes the share audio context but never creates one', async (t) => {
  const page = await openRoom(t);
  await page.evaluate(() => {
    const Native = window.AudioContext;
    window.__contexts = [];
    window.AudioContext = class extends Native {
      constructor(...args) {
        super(...args);
        window.__contexts.push(this);
      }
    };
  });
  const states = () => page.evaluate(() => window.__contexts.map((c) => c.state));
  await page.mouse.click(5, 5);
  assert.deepEqual(await states(), []);
  await share(page, { ok: true, audio: false }); // clicks in the picker, and a share without audio
  assert.deepEqual(await states(), []);

  await share(page, { ok: true, audio: true });
  // Switching the output device may pause the context for a moment.
  await L.until(async () => String(await states()) === 'running', { what: 'one running context' });
  await page.evaluate(() => window.__contexts[0].suspend());
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await states(), ['suspended']);
  await page.mouse.click(5, 5);
  await L.until(async () => String(await states()) === 'running', { what: 'context resumed by the press' });

  await page.evaluate(() => window.__contexts[0].close());
  await page.mouse.click(5, 5);
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(await states(), ['closed'], 'a closed context is left alone and not replaced');
});

// Runs in the page before the script: the AudioContext constructor refuses 48 kHz, or everything.
function refuseContexts(mode) {
  const Native = window.AudioContext;
  const state = { calls: [], made: [], Native };
  window.__ctx = state;
  window.AudioContext = class extends Native {
    constructor(...args) {
      state.calls.push(JSON.parse(JSON.stringify(args)));
      const opts = args[0];
      if (mode === 'all' || (opts && opts.sampleRate === 48000)) throw new DOMException('refused', 'NotSupportedError');
      super(...args);
      state.made.push(this);
    }
  };
}

test('when no 48 kHz audio context can be made, the share falls back to one of the default rate', async (t) => {
  const cases = [
    // [name, refused, audio tracks]
    ['48 kHz refused: a default-rate context plays the audio', 'rate', 1],
    ['every context refused: video alone', 'all', 0],
  ];
  for (const [name, mode, audioTracks] of cases) {
    const page = await openRoom(t, { extra: [[refuseContexts, mode]] });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const start = await share(page, { ok: true, audio: true }, { audioTracks });
    const defaultRate = await page.evaluate(async () => {
      const fresh = new window.__ctx.Native();
      const rate = fresh.sampleRate;
      await fresh.close();
      return rate;
    });
    const ctx = () => page.evaluate((rate) => {
      const c = window.__ctx;
      return { calls: c.calls, made: c.made.map((x) => [x.sampleRate === rate, x.state]) };
    }, defaultRate);
    const made = audioTracks ? [[true, 'running']] : [];
    await L.until(async () => JSON.stringify((await ctx()).made) === JSON.stringify(made), { what: `${name}: contexts` });
    assert.deepEqual((await ctx()).calls, [[{ sampleRate: 48000 }], []], name);

    start.audio([0.5, -0.5, 0.25, -0.25]);
    start.video(pics[1].bytes);
    await L.until(async () => (await paints(page)).includes('240x120'), { what: `${name}: picture painted` });
    if (audioTracks) {
      await L.until(() => page.evaluate(() => window.__probe.played.length >= 4), { what: `${name}: audio played` });
      assert.deepEqual(await page.evaluate(() => window.__probe.played.slice()), [0.5, -0.5, 0.25, -0.25], name);
    }
    assert.deepEqual(errors, [], name);
  }
});

// Runs in the page before the script: records every output-device request of an audio context.
function sinkProbe(mode) {
  const log = [];
  window.__sink = log;
  window.addEventListener('unhandledrejection', () => log.push('unhandled rejection'));
  if (mode === 'absent') {
    Object.defineProperty(AudioContext.prototype, 'setSinkId', { value: undefined, configurable: true, writable: true });
    return;
  }
  AudioContext.prototype.setSinkId = function setSinkId(id) {
    log.push(id);
    if (mode === 'accept' || (id === '' && mode !== 'refuse-all')) return Promise.resolve();
    const err = new DOMException('no such device', 'NotFoundError');
    if (mode === 'throw') throw err;
    return Promise.reject(err);
  };
}

test('the share audio context asks for the "default" output, then the empty id when that is refused', async (t) => {
  const cases = [
    // [name, behaviour of setSinkId, requests made by one routing]
    ['"default" accepted', 'accept', ['default']],
    ['"default" refused', 'refuse', ['default', '']],
    ['"default" throws', 'throw', ['default', '']],
    ['both refused, quietly', 'refuse-all', ['default', '']],
    ['no output-device selection', 'absent', []],
  ];
  for (const [name, mode, once] of cases) {
    const page = await openRoom(t, { extra: [[sinkProbe, mode]] });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const log = () => page.evaluate(() => window.__sink.slice());
    await share(page, { ok: true, audio: true });
    await new Promise((r) => setTimeout(r, 200));
    // On creation the context is routed at least once; each routing starts with "default".
    const created = await log();
    const count = (id) => created.filter((x) => x === id).length;
    if (once.length) {
      assert.equal(created[0], 'default', name);
      assert.ok(count('default') >= 1, `${name}: ${JSON.stringify(created)}`);
      assert.equal(count(''), once.includes('') ? count('default') : 0, `${name}: ${JSON.stringify(created)}`);
      assert.equal(created.length, count('default') + count(''), `${name}: ${JSON.stringify(created)}`);
    } else {
      assert.deepEqual(created, [], name);
    }

    // A pointer press routes the existing context once more.
    await page.evaluate(() => { window.__sink.length = 0; });
    await page.mouse.click(5, 5);
    if (once.length) await L.until(async () => (await log()).length >= once.length, { what: `${name}: routing on press` });
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(await log(), once, name);
    assert.deepEqual(errors, [], name);
  }
});

// Until the share's sound has played a block, later pictures wait the sound's expected lag: 114 ms.
test('with audio, before any sound played: the first picture shown once decoded, each later one 114 ms after arrival (4 ms tolerance), queue limits 12 on arrival and 10 when painting', async (t) => {
  for (const [name, extra] of OUTPUTS) {
    const page = await openRoom(t, { clock: true, extra });
    const start = await share(page, { ok: true, audio: true });
    await page.clock.pauseAt(Date.now() + 1000);
    const arrived = (n) => L.until(async () => (await probe(page)).arrivals.length >= n, { what: `${name}: ${n} arrivals` });
    const shown = async () => (await paints(page)).length;

    // Arrivals at +0, +3 and +10 ms; decoding starts on arrival. The first is shown once decoded
    // (nothing earlier to keep in step with), the later ones wait for the delay.
    start.video(strip[0].bytes);
    await arrived(1);
    await L.until(async () => (await shown()) === 1, { what: `${name}: first paint at once` });
    await page.clock.runFor(3);
    start.video(strip[1].bytes);
    await arrived(2);
    await page.clock.runFor(7);
    start.video(strip[2].bytes);
    await arrived(3);
    await L.until(async () => (await probe(page)).decodes.length === 3, { what: `${name}: decodes on arrival` });
    await new Promise((r) => setTimeout(r, 100));
    await page.clock.runFor(106); // +116
    assert.equal(await shown(), 1, name);
    await page.clock.runFor(1); // +117: the second is due
    await L.until(async () => (await shown()) === 2, { what: `${name}: two paints` });
    await page.clock.runFor(6); // +123: the third is 1 ms early, but its wait is armed for +124
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await shown(), 2, name);
    await page.clock.runFor(1); // +124
    await L.until(async () => (await shown()) === 3, { what: `${name}: third paint` });
    let p = await probe(page);
    assert.ok(p.decodes.every((d, i) => d.t - p.arrivals[i].t < 10), `${name}: decoded while waiting, not when due`);
    assert.deepEqual(changes(p.paints).map((d, i) => d.t - p.arrivals[i].t), [0, 114, 114], name);
    assert.deepEqual(await paints(page), strip.slice(0, 3).map(sizeOf), name);

    // 15 pictures at once: 12 kept on arrival (0-2 dropped), then 10 kept when the first is taken (4 dropped).
    for (let i = 0; i < 15; i++) start.video(strip[3 + i].bytes);
    await arrived(18);
    await new Promise((r) => setTimeout(r, 300));
    await page.clock.runFor(160);
    const expected = [3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14].map((i) => sizeOf(strip[3 + i]));
    await L.until(async () => (await shown()) === 3 + expected.length, { what: `${name}: burst paints` });
    await new Promise((r) => setTimeout(r, 150));
    assert.deepEqual((await paints(page)).slice(3), expected, name);

    // Due before it is decoded: shown once decoded, still before the younger one; a bad one is skipped.
    await page.evaluate(() => { window.__probe.hold = true; });
    start.video(strip[0].bytes);
    start.video(JUNK);
    start.video(strip[1].bytes);
    await arrived(21);
    await page.clock.runFor(200);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await shown(), 14, name);
    await page.evaluate(() => window.__probe.release({ newestFirst: true }));
    await L.until(async () => (await shown()) === 16, { what: `${name}: late pictures` });
    assert.deepEqual((await paints(page)).slice(14), [sizeOf(strip[0]), sizeOf(strip[1])], name);
    p = await probe(page);
    assert.ok(changes(p.paints).slice(14).every((x) => x.t - p.arrivals[18].t >= 200), name);
  }
});

test('a still picture goes to the track again: quickly until the track has ten frames, each 250 ms until 2 s after it came, then each 100 ms until the share stops', async (t) => {
  const page = await openRoom(t, { clock: true });
  const start = await share(page, { ok: true, audio: false });
  await page.clock.pauseAt(Date.now() + 1000);
  const writes = () => page.evaluate(() => window.__probe.paints.map((p) => `${p.w}x${p.h}`));
  start.video(pics[1].bytes);
  await L.until(async () => (await writes()).length === 1, { what: 'first paint' });
  const via = await page.evaluate(() => window.__probe.paints[0].via);
  // The canvas output repeats by itself (its capture answers refresh requests); the generator is ours.
  const generator = via === 'generator';
  // [clock advance in ms, frames on the track after it]
  const steps = generator
    ? [[49, 1], [1, 2], [400, 10], [249, 10], [1, 11], [1249, 15], [1, 16], [249, 16], [1, 17], [99, 17], [1, 18], [1000, 28]]
    : [[450, 1], [2000, 1]];
  for (const [ms, count] of steps) {
    await page.clock.runFor(ms);
    assert.deepEqual(await writes(), Array(count).fill('240x120'), `after ${ms} ms more`);
  }
  const before = steps.at(-1)[1];
  start.video(pics[0].bytes);
  await L.until(async () => (await writes()).length === before + 1, { what: 'new picture' });
  await page.clock.runFor(500);
  assert.deepEqual((await writes()).slice(before), Array(generator ? 3 : 1).fill('200x100'), 'a new picture goes again quickly');
  const stopped = (await writes()).length;
  await page.evaluate(() => window.__share.getVideoTracks()[0].stop());
  await page.clock.runFor(3000);
  assert.equal((await writes()).length, stopped, 'nothing after the stop');
  await start.closed;
});

test('audio: odd payloads lose only the partial value, 2 s cap keeps the newest, a backlog is not kept, silence after', async (t) => {
  const page = await openRoom(t);
  const start = await share(page, { ok: true, audio: true });
  const played = () => page.evaluate(() => window.__probe.played.slice());

  start.audio([1, -1, 2, -2], 3);
  start.audio([3, -3], 1);
  await L.until(async () => (await played()).length >= 6, { what: 'first samples played' });
  assert.deepEqual(await played(), [1, -1, 2, -2, 3, -3]);

  // 3 s in one message: only the newest 2 s (frames 48000..143999) are kept, and played in order
  // until a whole half second of blocks has found more waiting than it needed; the rest, but for a
  // spare of 1024 frames, is dropped then.
  await page.evaluate(() => { window.__probe.played.length = 0; });
  const frames = 3 * 48000;
  const floats = new Array(frames * 2);
  for (let k = 0; k < frames; k++) {
    floats[2 * k] = k + 1;
    floats[2 * k + 1] = -(k + 1);
  }
  start.audio(floats);
  await L.until(async () => {
    const p = await page.evaluate(() => window.__probe.played);
    return p.length && p[p.length - 2] === 144000;
  }, { timeout: 8000, what: 'the newest sample played' });
  const out = await page.evaluate(() => {
    const p = window.__probe.played;
    const runs = [];
    for (let i = 0; i < p.length; i += 2) {
      if (p[i + 1] !== -p[i]) return { broken: i };
      if (i && p[i] === p[i - 2] + 1) runs[runs.length - 1][1]++;
      else runs.push([p[i], 1]);
    }
    return { runs, calls: window.__probe.processCalls, n: p.length / 2 };
  });
  assert.equal(out.runs.length, 2, JSON.stringify(out.runs));
  const [[first, kept], [resumed, spare]] = out.runs;
  assert.equal(first, 48001);
  assert.ok(kept % 2048 === 0 && kept >= 12 * 2048 && kept <= 24 * 2048, `played before the cut: ${kept}`);
  assert.deepEqual([resumed, spare], [144000 - 1024 + 1, 1024]);
  // Afterwards the processor keeps running and plays silence.
  await L.until(async () => (await page.evaluate(() => window.__probe.processCalls)) > out.calls + 3, { what: 'more callbacks' });
  assert.equal(await page.evaluate(() => window.__probe.played.length / 2), out.n);
});

test('stopping the video track closes the start connection; a second stop is harmless', async (t) => {
  const page = await openRoom(t);
  const start = await share(page, { ok: true, audio: true });
  let closed = false;
  start.closed.then(() => { closed = true; });
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(closed, false);
  const err = await page.evaluate(() => {
    try {
      const v = window.__share.getVideoTracks()[0];
      v.stop();
      v.stop();
      return [v.readyState, null];
    } catch (e) {
      return [null, String(e)];
    }
  });
  assert.deepEqual(err, ['ended', null]);
  await start.closed;
});

test('from a same-origin frame the picker covers the whole room page', async (t) => {
  const page = await openRoom(t, { nested: true });
  const inner = await L.roomFrame(page, `${room.url}/index.html?inner=1`);
  await inner.waitForLoadState();
  await startShare(inner);
  (await cap.next('list')).json(LIST);
  await layer(page).waitFor();
  assert.equal(await inner.locator('div[style*="2147483646"]').count(), 0);
  const box = await layer(page).boundingBox();
  assert.deepEqual(box, { x: 0, y: 0, width: 1280, height: 720 });
  await page.locator('[data-pick="1"]').nth(2).click();
  await shareBtn(page).click();
  const start = await cap.next('start');
  assert.equal(start.raw, '{"op":"start","kind":"window","id":"42","video":"i420","adapt":true}');
  start.json({ ok: true, audio: false });
  assert.deepEqual(await outcome(inner), { ok: true, video: 1, audio: 0 });
});

test('picker screenshot with thumbnails', async (t) => {
  const page = await openRoom(t);
  await startShare(page);
  const list = await cap.next('list');
  list.json({
    monitors: [{ id: '1', name: 'DELL U2720Q' }, { id: '2', name: 'Monitor 2' }],
    windows: [
      { id: '101', process: 'code.exe', title: 'Editor — projeto talvoro' },
      { id: '102', process: 'firefox.exe', title: 'Navegador' },
      { id: '103', process: 'game.exe', title: 'Jogo com um título bem comprido que não cabe no quadro' },
      { id: '104', process: 'chat.exe', title: 'Chat' },
    ],
  });
  const thumbs = [['monitor', '1', 2], ['monitor', '2', 3], ['window', '101', 4], ['window', '102', 5], ['window', '103', 6], ['window', '104', 7]];
  for (const [kind, id, i] of thumbs) list.json({ op: 'thumb', kind, id, image: pics[i].b64 });
  await layer(page).waitFor();
  await L.until(async () => (await page.locator('[data-pick="1"] canvas').evaluateAll((cs) => cs.filter((c) => c.width !== 320 || c.height !== 180).length)) >= 3, { what: 'thumbnails' });
  // A long name stays on one line, cut with an ellipsis, and does not widen its tile.
  const tiles = await page.locator('[data-pick="1"]').evaluateAll((els) => els.map((tile) => {
    const name = tile.lastElementChild;
    const box = tile.getBoundingClientRect();
    const nameBox = name.getBoundingClientRect();
    return { width: box.width, cut: name.scrollWidth > name.clientWidth, inside: nameBox.right <= box.right };
  }));
  assert.deepEqual(tiles.map((x) => x.cut), [false, false, false, false, true, false]);
  assert.ok(tiles.every((x) => x.width === tiles[0].width && x.inside), JSON.stringify(tiles));
  const card = await page.locator('div[style*="2147483646"] > div').boundingBox();
  assert.ok(card.x >= 0 && card.y >= 0 && card.x + card.width <= 1280 && card.y + card.height <= 720, JSON.stringify(card));
  await page.locator('[data-pick="1"]').nth(2).click();
  fs.mkdirSync(L.ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(L.ARTIFACTS, 'picker.png') });
  await page.getByRole('button', { name: 'Cancelar' }).click();
});

// The list of a Wayland desktop: entries that open the system's chooser, and one chosen before.
const SYSTEM_LIST = {
  monitors: [{ asks: true, id: '1', name: 'Tela inteira (o sistema pergunta qual)' }, { id: '2', name: 'Tela escolhida antes' }],
  windows: [{ asks: true, id: '1', process: '', title: 'Janela (o sistema pergunta qual; sem som)' }],
};

test('system chooser entries: choosable without a thumbnail, the system\'s note, the picker gone before it asks', async (t) => {
  const page = await openRoom(t);
  await startShare(page);
  const list = await cap.next('list');
  list.json(SYSTEM_LIST);
  await layer(page).waitFor();
  assert.equal(await page.getByText('depois o sistema pergunta qual tela ou janela compartilhar').count(), 1);
  assert.equal(await page.getByText('Janela ou jogo leva o som daquele programa', { exact: false }).count(), 0);
  const tiles = page.locator('[data-pick="1"]');
  assert.deepEqual(await tiles.evaluateAll((els) => els.map((e) => [e.dataset.asks === '1', e.querySelectorAll('canvas').length])),
    [[true, 0], [false, 1], [true, 0]]);
  assert.deepEqual(await page.locator('[data-asks="1"] > div:first-child').allInnerTexts(),
    ['O sistema pergunta qual tela depois de Compartilhar', 'O sistema pergunta qual janela depois de Compartilhar']);
  // The entry chosen before shows its picture; the asking ones take none, and keep the grid even.
  list.json({ op: 'thumb', kind: 'monitor', id: '1', image: pics[0].b64 });
  list.json({ op: 'thumb', kind: 'monitor', id: '2', image: pics[1].b64 });
  await L.until(async () => (await page.locator('[data-pick="1"] canvas').evaluate((c) => `${c.width}x${c.height}`)) === '240x120',
    { what: 'the restored entry\'s thumbnail' });
  const boxes = await tiles.evaluateAll((els) => els.map((e) => {
    const b = e.getBoundingClientRect();
    return [b.width, b.height];
  }));
  assert.ok(boxes.every(([w, h]) => w === boxes[0][0] && h === boxes[0][1]), JSON.stringify(boxes));
  fs.mkdirSync(L.ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(L.ARTIFACTS, 'picker-system.png') });

  // Choosing one: the picker is gone before the start goes out, so the system's chooser is
  // never behind it; the chooser cancelled closes the start connection without a reply.
  await tiles.nth(2).click();
  await shareBtn(page).click();
  await list.closed;
  assert.equal(await layer(page).count(), 0);
  const start = await cap.next('start');
  assert.equal(start.raw, '{"op":"start","kind":"window","id":"1","video":"i420","adapt":true}');
  start.close();
  assert.deepEqual(await outcome(page), { ok: false, name: 'AbortError', message: 'Não deu para compartilhar a tela' });

  // The chooser answers: the share runs as any other.
  await startShare(page);
  (await cap.next('list')).json(SYSTEM_LIST);
  await tiles.nth(0).click();
  await shareBtn(page).click();
  const second = await cap.next('start');
  assert.equal(second.raw, '{"op":"start","kind":"monitor","id":"1","video":"i420","adapt":true}');
  second.json({ ok: true, audio: true });
  assert.deepEqual(await outcome(page), { ok: true, video: 1, audio: 1 });
});

// ---- raw I420 ----------------------------------------------------------------------------------

// Every picture handed to the track as [size, [r, g, b] of its centre], repeats counted once.
const rawPaints = (page) => page.evaluate(() => window.__probe.paints.map((p) => [`${p.w}x${p.h}`, p.colour]))
  .then((list) => list.filter((x, i, all) => i === 0 || x.join() !== all[i - 1].join())
    .map(([size, hex]) => [size, [1, 3, 5].map((k) => parseInt(hex.slice(k, k + 2), 16))]));

test('raw I420 pictures: shown at their size in their BT.601 colour, messages whose sizes do not add up skipped, JPEG and VP8 still shown', async (t) => {
  const page = await openRoom(t);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.evaluate(() => { window.__probe.colours = true; });
  const start = await share(page, { ok: true, audio: false });
  const shown = (n, what) => L.until(async () => (await rawPaints(page)).length >= n, { what });
  // Saturated colours, where taking the planes for BT.709 would move a channel by 15 to 25.
  const green = [40, 200, 60];
  const red = [220, 40, 40];
  start.i420(320, 180, green);
  await shown(1, 'the first raw picture');
  start.i420(320, 180, red, 320 * 180 * 1.5 - 1);
  start.i420(320, 180, red, 320 * 180 * 1.5 + 1);
  start.i420(321, 180, red, 321 * 180 * 1.5 + 0.5);
  start.i420(258, 300, red);
  await shown(2, 'a raw picture of another size');
  start.video(pics[0].bytes);
  await shown(3, 'a JPEG picture');
  start.vp8(vp8.A[0].bytes);
  await shown(4, 'a VP8 key frame');
  await new Promise((r) => setTimeout(r, 200));
  const list = await rawPaints(page);
  assert.deepEqual(list.map(([size]) => size), ['320x180', '258x300', '200x100', '320x180']);
  for (const [[size, got], want] of [[list[0], green], [list[1], red]]) {
    assert.ok(got.every((v, k) => Math.abs(v - want[k]) <= 8), `${size}: ${got} for ${want}`);
  }
  assert.deepEqual(errors, []);
});

// ---- VP8 ---------------------------------------------------------------------------------------

// Page changes before the script: engines without VP8 decoding, or slow to say.
function noVideoDecoder() {
  delete window.VideoDecoder;
}
function noVideoFrame() {
  delete window.VideoFrame;
}
function vp8Check(mode) {
  const answers = {
    unsupported: () => Promise.resolve({ supported: false, config: { codec: 'vp8' } }),
    rejects: () => Promise.reject(new TypeError('bad config')),
    throws: () => { throw new TypeError('bad config'); },
    'never answers': () => new Promise(() => {}),
  };
  window.VideoDecoder.isConfigSupported = answers[mode];
}

test('the start request asks for raw I420 where frames go straight to a track generator, else for VP8 where the engine decodes it', async (t) => {
  const canvas = [noTrackGenerator];
  const cases = [
    // [name, page changes, video form asked for]
    ['track generator and VideoFrame', [], 'i420'],
    ['track generator without VideoDecoder', [[noVideoDecoder]], 'i420'],
    ['no VideoFrame', [[noVideoFrame]], 'vp8'],
    ['canvas, VideoDecoder with VP8', [canvas], 'vp8'],
    ['canvas, no VideoDecoder', [canvas, [noVideoDecoder]], null],
    ['canvas, VP8 unsupported', [canvas, [vp8Check, 'unsupported']], null],
    ['canvas, the check rejects', [canvas, [vp8Check, 'rejects']], null],
    ['canvas, the check throws', [canvas, [vp8Check, 'throws']], null],
    ['canvas, the check never answers', [canvas, [vp8Check, 'never answers']], null],
  ];
  for (const [name, extra, video] of cases) {
    const page = await openRoom(t, { extra });
    // Twice on one page: the answer is kept, and the second request is built from it.
    for (const choose of [0, 2]) {
      const start = await share(page, { ok: true, audio: false }, { choose });
      const [kind, id] = choose ? ['window', '42'] : ['monitor', '1'];
      assert.equal(start.raw, JSON.stringify({ op: 'start', kind, id, ...(video ? { video } : {}), adapt: true }), name);
      start.close();
    }
    await page.close();
  }
});

// Each picture handed to the track, as "WxH colour" with colour the palette index, repeats counted once.
const vp8Paints = (page) => page.evaluate(() => window.__probe.paints.map((p) => [`${p.w}x${p.h}`, p.colour]))
  .then((list) => list.map(([size, colour]) => `${size} ${colour ? paletteIndex(colour) : '?'}`)
    .filter((x, i, all) => i === 0 || x !== all[i - 1]));
const shownAs = (frames) => frames.map((f) => `${f.w}x${f.h} ${paletteIndex(f.color)}`);
const VP8_OUTPUTS = OUTPUTS.filter(([, , via], i) => i === 0 || via === 'canvas');
const decoderStates = (page) => page.evaluate(() => window.__probe.decoders.map((d) => [d.decoder.state, d.error]));

test('VP8 without audio: colour and size shown, deltas before a key frame skipped, a new size on a key frame, JPEG still shown', async (t) => {
  for (const [name, extra] of VP8_OUTPUTS) {
    const page = await openRoom(t, { extra });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.evaluate(() => { window.__probe.colours = true; });
    const start = await share(page, { ok: true, audio: false });
    const { A, B } = vp8;
    const until = (n, what) => L.until(async () => (await vp8Paints(page)).length >= n, { what: `${name}: ${what}` });

    // Deltas before the first key frame reach no decoder.
    start.vp8(A[1].bytes);
    start.vp8(A[2].bytes);
    A.forEach((f) => start.vp8(f.bytes));
    await until(4, 'stream A');
    B.forEach((f) => start.vp8(f.bytes));
    await until(6, 'stream B at its own size');
    start.video(pics[0].bytes);
    await L.until(async () => (await paints(page)).at(-1) === '200x100', { what: `${name}: a JPEG picture` });
    const shown = await vp8Paints(page);
    assert.deepEqual(shown.slice(0, 6), shownAs([...A, ...B]), name);
    assert.equal(shown.length, 7, name);
    const p = await page.evaluate(() => ({ chunks: window.__probe.chunks.map((c) => c.type), open: window.__probe.openFrames() }));
    assert.deepEqual(p, { chunks: ['key', 'delta', 'delta', 'delta', 'key', 'delta'], open: 0 }, `${name}: every decoded frame closed`);
    assert.deepEqual(await decoderStates(page), [['configured', null]], name);
    assert.deepEqual(errors, [], name);
  }
});

test('VP8: a corrupt or refused frame skips every picture up to the next key frame, which a new decoder takes', async (t) => {
  const { D } = vp8;
  const cut = (f) => f.bytes.subarray(0, 12);
  const cases = [
    // [name, frames sent up to the fault and after it, palette indices shown, error of the first decoder]
    ['corrupt delta', [D[0].bytes, Buffer.from([1, 2, 3, 4, 5, 6, 7, 8, 9]), D[1].bytes, D[2].bytes], [0, 3, 9], 'EncodingError'],
    ['cut key frame', [cut(D[0]), D[1].bytes, D[2].bytes], [3, 9], 'EncodingError'],
    ['key frame refused on decode', [Buffer.from([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]), D[1].bytes], [3, 9], null],
  ];
  for (const [name, frames, colours, error] of cases) {
    const page = await openRoom(t);
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.evaluate(() => { window.__probe.colours = true; });
    const start = await share(page, { ok: true, audio: false });
    frames.forEach((f) => start.vp8(f));
    // The next key frame comes once the fault is known, as the server's periodic one would.
    await L.until(async () => (await decoderStates(page))[0]?.[0] === 'closed', { what: `${name}: the failed decoder closed` });
    start.vp8(D[3].bytes);
    start.vp8(D[4].bytes);
    await L.until(async () => (await vp8Paints(page)).length === colours.length, { what: `${name}: pictures after the key frame` });
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(await vp8Paints(page), colours.map((c) => `320x180 ${c}`), name);
    assert.deepEqual(await decoderStates(page), [['closed', error], ['configured', null]], name);
    const p = await page.evaluate(() => ({ chunks: window.__probe.chunks.filter((c) => c.decoder === 1).map((c) => c.type), open: window.__probe.openFrames() }));
    assert.deepEqual(p, { chunks: ['key', 'delta'], open: 0 }, name);
    assert.deepEqual(errors, [], name);
    await page.close();
  }
});

test('VP8 with audio, before any sound played: the first shown once decoded, later ones 114 ms after arrival, queue limits 12 and 10, dropped pictures still decoded', async (t) => {
  for (const [name, extra] of VP8_OUTPUTS) {
    const page = await openRoom(t, { clock: true, extra });
    await page.evaluate(() => { window.__probe.colours = true; });
    const start = await share(page, { ok: true, audio: true });
    await page.clock.pauseAt(Date.now() + 1000);
    const { C } = vp8;
    const arrived = (n) => L.until(async () => (await probe(page)).arrivals.length >= n, { what: `${name}: ${n} arrivals` });
    const decoded = (n) => L.until(() => page.evaluate((k) => window.__probe.frames.length >= k, n), { what: `${name}: ${n} decoded` });
    const shown = async () => (await vp8Paints(page)).length;

    // Arrivals at +0 and +10 ms; decoded on arrival; the first shown at once, the second when due.
    start.vp8(C[0].bytes);
    await arrived(1);
    await L.until(async () => (await shown()) === 1, { what: `${name}: first paint at once` });
    await page.clock.runFor(10);
    start.vp8(C[1].bytes);
    await arrived(2);
    await decoded(2);
    await page.clock.runFor(113); // +123
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await shown(), 1, name);
    await page.clock.runFor(1); // +124
    await L.until(async () => (await shown()) === 2, { what: `${name}: second paint` });
    const p = await probe(page);
    assert.deepEqual(changes(p.paints).map((d, i) => d.t - p.arrivals[i].t), [0, 114], name);

    // 16 frames at once: 12 kept on arrival, 10 when the first is taken; the dropped ones are still
    // decoded, or the frames after them would come out in the wrong colours.
    C.slice(2).forEach((f) => start.vp8(f.bytes));
    await arrived(18);
    await decoded(18);
    await page.clock.runFor(160);
    const expected = [6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17];
    await L.until(async () => (await shown()) === 2 + expected.length, { what: `${name}: burst paints` });
    await new Promise((r) => setTimeout(r, 150));
    assert.deepEqual((await vp8Paints(page)).slice(2), shownAs(expected.map((i) => C[i])), name);
    const after = await page.evaluate(() => ({ chunks: window.__probe.chunks.length, open: window.__probe.openFrames() }));
    assert.deepEqual(after, { chunks: 18, open: 0 }, name);
    assert.deepEqual(await decoderStates(page), [['configured', null]], name);
  }
});

// Runs in the page before the script: every resume of an audio context waits for __resume.release().
function holdResume() {
  const own = AudioContext.prototype.resume;
  const held = [];
  window.__resume = { held: () => held.length, release: () => held.splice(0).forEach((go) => go()) };
  AudioContext.prototype.resume = function resume() {
    return new Promise((go) => held.push(go)).then(() => own.call(this));
  };
}

test('pictures that come while the audio context resumes are kept: a JPEG first, then VP8 from its key frame; earlier sound is dropped', async (t) => {
  const page = await openRoom(t, { extra: [[holdResume]] });
  await page.evaluate(() => { window.__probe.colours = true; });
  await startShare(page);
  (await cap.next('list')).json(LIST);
  await page.locator('[data-pick="1"]').first().click();
  await shareBtn(page).click();
  const start = await cap.next('start');
  start.json({ ok: true, audio: true });
  await L.until(() => page.evaluate(() => window.__resume && window.__resume.held() > 0), { what: 'resume asked' });
  const { A } = vp8;
  start.audio([0.5, -0.5]);
  start.video(pics[0].bytes);
  A.slice(0, 2).forEach((f) => start.vp8(f.bytes));
  await L.until(() => page.evaluate(() => window.__probe.frames.length === 2), { what: 'decoded before the stream' });
  assert.equal(await page.evaluate(() => window.__gdm), null);
  await page.evaluate(() => window.__resume.release());
  assert.deepEqual(await outcome(page), { ok: true, video: 1, audio: 1 });
  start.audio([0.25, -0.25]);
  await L.until(async () => (await vp8Paints(page)).length >= 3, { what: 'pictures shown' });
  assert.deepEqual(await paints(page), [sizeOf(pics[0]), sizeOf(A[0])]);
  assert.deepEqual((await vp8Paints(page)).slice(1), shownAs(A.slice(0, 2)));
  await L.until(() => page.evaluate(() => window.__probe.played.length >= 2), { what: 'sound played' });
  assert.deepEqual(await page.evaluate(() => window.__probe.played.slice()), [0.25, -0.25]);
});

test('VP8: a retarget decodes the new source on a new decoder; a stop closes the decoder and every held frame', async (t) => {
  const page = await openRoom(t, { clock: true });
  await page.evaluate(() => { window.__probe.colours = true; });
  const first = await share(page, { ok: true, audio: true });
  await page.clock.pauseAt(Date.now() + 1000);
  const { A, B, C } = vp8;
  const decoded = (n, what) => L.until(() => page.evaluate((k) => window.__probe.frames.length === k, n), { what });
  A.forEach((f) => first.vp8(f.bytes));
  await decoded(4, 'first source');
  await page.clock.runFor(200);
  await L.until(async () => (await vp8Paints(page)).length === 4, { what: 'first source shown' });

  await page.click('#sharebutton');
  (await cap.next('list')).json(LIST);
  await page.locator('[data-pick="1"]').nth(1).click();
  await shareBtn(page).click();
  const second = await cap.next('start');
  assert.equal(second.raw, '{"op":"start","kind":"monitor","id":"2","video":"i420","adapt":true}');
  second.json({ ok: true, audio: true });
  await first.closed;
  // A delta first belongs to no picture this page has.
  second.vp8(A[1].bytes);
  B.forEach((f) => second.vp8(f.bytes));
  await decoded(6, 'second source');
  await page.clock.runFor(200);
  await L.until(async () => (await vp8Paints(page)).length === 6, { what: 'second source shown' });
  assert.deepEqual(await vp8Paints(page), shownAs([...A, ...B]));
  assert.deepEqual(await decoderStates(page), [['closed', null], ['configured', null]]);

  // Frames waiting out the delay are held open until the stop.
  C.slice(0, 6).forEach((f) => second.vp8(f.bytes));
  await decoded(12, 'decoded, not yet due');
  assert.equal(await page.evaluate(() => window.__probe.openFrames()), 6);
  await page.evaluate(() => window.__share.getVideoTracks()[0].stop());
  await second.closed;
  assert.equal(await page.evaluate(() => window.__probe.openFrames()), 0);
  assert.deepEqual(await decoderStates(page), [['closed', null], ['closed', null]]);
  await page.clock.runFor(2000);
  assert.equal((await vp8Paints(page)).length, 6, 'nothing shown after the stop');
});
