'use strict';
// Microphone handling: the room side of the integration script and the main page's list.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const L = require('./lib');

let browser;
let room;

before(async () => {
  browser = await L.launch();
  room = await L.serveRoom();
});

after(async () => {
  await browser?.close();
  await room?.close();
});

const ROOM_HOSTS = ['127.0.0.1', 'localhost'];
const DEVICES = [
  { deviceId: 'default', kind: 'audioinput', label: 'Padrão - Mic A' },
  { deviceId: 'communications', kind: 'audioinput', label: 'Comunicações - Headset' },
  { deviceId: 'c1', kind: 'audioinput', label: 'Comunicações - Headset USB' },
  { deviceId: 'c2', kind: 'audioinput', label: 'Communications \u2014 Fone' },
  { deviceId: 'mic-a', kind: 'audioinput', label: 'Mic A' },
  { deviceId: 'mic-b', kind: 'audioinput', label: '' },
  { deviceId: 'cam', kind: 'videoinput', label: 'Câmera' },
];
const unlabelled = (list) => list.map((d) => ({ ...d, label: '' }));

async function context(t, { settings, roomDevices = DEVICES, shell = { none: true }, roomExtra = {} } = {}) {
  const media = [{ hosts: ROOM_HOSTS, devices: roomDevices, ...roomExtra }];
  if (shell) media.push({ hosts: ['talvoro'], ...shell });
  const ctx = await L.newContext(browser, {
    settings: { server_url: `${room.url}/index.html`, start_mode: 'off', audio_device: '', ...settings },
    media,
  });
  t.after(() => ctx.close());
  return ctx;
}

async function openShell(t, opts) {
  const page = await (await context(t, opts)).newPage();
  await page.goto(`${L.SHELL}/index.html`);
  return page;
}

async function openRoom(t, opts) {
  const page = await (await context(t, opts)).newPage();
  await page.goto(`${room.url}/index.html`);
  return page;
}

const options = (page) => page.locator('#audio_device option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
const roomLog = (frame) => frame.evaluate(() => JSON.parse(JSON.stringify(window.roomLog)));
const settle = () => new Promise((r) => setTimeout(r, 300));

test('the script acts only in room documents, once', async (t) => {
  const page = await openRoom(t);
  const marker = () => page.evaluate(() => !!(navigator.mediaDevices && navigator.mediaDevices.__talvoro));
  assert.equal(await marker(), true, 'room page');
  const again = await page.evaluate((src) => {
    const md = navigator.mediaDevices;
    const before = [md.getUserMedia, md.enumerateDevices, md.getDisplayMedia];
    (0, eval)(src);
    return before.every((f, i) => f === [md.getUserMedia, md.enumerateDevices, md.getDisplayMedia][i]);
  }, L.INJECT);
  assert.equal(again, true, 'second injection');

  await page.goto(`${L.SHELL}/index.html`);
  assert.equal(await marker(), false, 'shell page');
  await page.goto(`${L.SHELL}/settings.html`);
  assert.equal(await marker(), false, 'settings page');
  await page.goto(`file://${path.join(L.ROOM, 'index.html')}`);
  assert.equal(await marker(), false, 'local file');
  await page.goto('about:blank');
  await page.evaluate((src) => (0, eval)(src), L.INJECT);
  assert.equal(await marker(), false, 'blank document');
});

test('microphone requests are forced and fall back in order', async (t) => {
  const page = await openRoom(t);
  // [name, remembered id or null, failing ids, constraints, device ids asked in order, outcome]
  const cases = [
    ['plain audio asks for default', null, {}, { audio: true }, ['default'], 'ok'],
    ['own device id is replaced, other audio settings kept', null, {}, { audio: { deviceId: { exact: 'x' }, echoCancellation: false } }, ['default'], 'ok'],
    ['video only passes unchanged', null, {}, { video: true }, [null], 'ok'],
    ['remembered choice', 'mic-b', {}, { audio: true, video: true }, ['mic-b'], 'ok'],
    ['remembered Windows default', '', {}, { audio: true }, ['default'], 'ok'],
    ['missing device: retry with default', 'gone', { gone: 'OverconstrainedError' }, { audio: true }, ['gone', 'default'], 'ok'],
    ['then the first usable non-communications mic', 'gone', { gone: 'NotFoundError', default: 'NotFoundError' }, { audio: true }, ['gone', 'default', 'mic-a'], 'ok'],
    ['other errors are not retried', null, { default: 'NotAllowedError' }, { audio: true }, ['default'], 'NotAllowedError'],
    ['the last resort fails with its own error', 'gone', { gone: 'OverconstrainedError', default: 'NotFoundError', 'mic-a': 'AbortError' }, { audio: true }, ['gone', 'default', 'mic-a'], 'AbortError'],
    ['no usable mic: the first error', 'gone', { gone: 'OverconstrainedError', default: 'NotFoundError' }, { audio: true }, ['gone', 'default'], 'OverconstrainedError', DEVICES.slice(0, 4)],
  ];
  for (const [name, remembered, failIds, constraints, ids, result, devices = DEVICES] of cases) {
    if (remembered !== null) {
      await page.evaluate((id) => window.postMessage({ t: 'talvoro-set-mic', deviceId: id }, '*'), remembered);
      await L.until(() => page.evaluate((id) => window.__talvoroMicChosen && window.__talvoroMicId === id, remembered), { what: 'choice' });
    } else {
      await page.evaluate(() => { window.__talvoroMicChosen = false; });
    }
    const seen = await page.evaluate(async ({ failIds, constraints, devices }) => {
      window.__media.devices = devices;
      window.__media.calls = [];
      window.__media.failIds = failIds;
      let outcome;
      try {
        const s = await navigator.mediaDevices.getUserMedia(constraints);
        s.getTracks().forEach((tr) => tr.stop());
        outcome = 'ok';
      } catch (e) {
        outcome = e.name;
      }
      return { calls: window.__media.calls, outcome };
    }, { failIds, constraints, devices });
    assert.deepEqual(seen.calls.map((c) => (c.audio ? c.audio.deviceId.ideal : null)), ids, name);
    assert.equal(seen.outcome, result, name);
    if (name.startsWith('own device id')) assert.deepEqual(seen.calls[0], { audio: { deviceId: { ideal: 'default' }, echoCancellation: false } });
    if (name.startsWith('video only')) assert.deepEqual(seen.calls[0], { video: true });
  }
  const enumFails = await page.evaluate(async () => {
    window.__media.enumFail = true;
    return (await navigator.mediaDevices.enumerateDevices()).length;
  });
  assert.equal(enumFails, 0, 'a failing enumeration yields an empty list');
});

test('switching the microphone of a call in progress', async (t) => {
  const page = await openRoom(t);
  await page.evaluate(() => window.joinCall(false));
  const state = () => page.evaluate(() => {
    const rec = window.findUpMedia('camera');
    const sender = rec.pc.getSenders().filter((s) => s.track && s.track.kind === 'audio').pop();
    window.__tracks = window.__tracks || [];
    if (!window.__tracks.includes(sender.track)) window.__tracks.push(sender.track);
    return {
      sender: window.__tracks.indexOf(sender.track),
      enabled: sender.track.enabled,
      inStream: rec.stream.getAudioTracks().map((tr) => window.__tracks.indexOf(tr)),
      states: window.__tracks.map((tr) => tr.readyState),
      chosen: [window.__talvoroMicChosen, window.__talvoroMicId, window.__talvoroMicStrict],
      asked: window.__media.calls.map((c) => c.audio && c.audio.deviceId.ideal),
    };
  });
  const choose = async (id) => {
    const n = (await roomLog(page)).length;
    await page.evaluate((deviceId) => window.postMessage({ t: 'talvoro-set-mic', deviceId }, '*'), id);
    await L.until(async () => (await roomLog(page)).slice(n).some((e) => e[0] === 'talvoroHookLocalTalk' || e[0] === 'displayWarning'), { what: 'switch end' });
    return (await roomLog(page)).slice(n).filter((e) => e[0] !== 'findUpMedia');
  };
  assert.equal((await state()).sender, 0);

  // A muted microphone stays muted on the new device.
  await page.evaluate(() => { window.findUpMedia('camera').stream.getAudioTracks()[0].enabled = false; });
  assert.deepEqual(await choose('mic-b'), [['updateSettings', { audio: 'mic-b' }], ['talvoroHookLocalTalk', true, true]]);
  let s = await state();
  assert.deepEqual([s.sender, s.enabled, s.inStream, s.states, s.chosen, s.asked.at(-1)],
    [1, false, [1], ['ended', 'live'], [true, 'mic-b', false], 'mic-b']);

  await page.evaluate(() => { window.findUpMedia('camera').stream.getAudioTracks()[0].enabled = true; });
  await choose('');
  s = await state();
  assert.deepEqual([s.sender, s.enabled, s.states, s.chosen, s.asked.at(-1)], [2, true, ['ended', 'ended', 'live'], [true, '', false], 'default']);

  // During a switch there is no fallback: one attempt, a warning, the old microphone keeps going.
  const calls = (await state()).asked.length;
  await page.evaluate(() => { window.__media.failIds = { 'mic-c': 'OverconstrainedError' }; });
  assert.deepEqual(await choose('mic-c'), [['displayWarning', 'Não deu para trocar o microfone. O atual continua.']]);
  s = await state();
  assert.deepEqual([s.sender, s.states, s.chosen, s.asked.slice(calls)], [2, ['ended', 'ended', 'live'], [true, '', false], ['mic-c']]);

  // A stream that opens but cannot be used: same outcome, and the refused stream is closed.
  const refusals = {
    'a stream without an audio track': () => { window.__media.videoOnlyIds = { 'mic-d': true }; },
    'the sender refuses the new track': () => {
      window.__media.videoOnlyIds = {};
      RTCRtpSender.prototype.replaceTrack = () => Promise.reject(new DOMException('refused', 'InvalidModificationError'));
    },
  };
  for (const [name, arrange] of Object.entries(refusals)) {
    await page.evaluate(arrange);
    const opened = await page.evaluate(() => window.__media.opened.length);
    assert.deepEqual(await choose('mic-d'), [['displayWarning', 'Não deu para trocar o microfone. O atual continua.']], name);
    s = await state();
    assert.deepEqual([s.sender, s.states, s.chosen], [2, ['ended', 'ended', 'live'], [true, '', false]], name);
    const refused = await page.evaluate((n) => window.__media.opened.slice(n).map((st) => st.getTracks().map((tr) => `${tr.kind}:${tr.readyState}`)), opened);
    assert.deepEqual(refused, [[name.includes('without') ? 'video:ended' : 'audio:ended']], name);
  }
});

// Reads in a frame that may be navigating: a destroyed context reads as "not yet".
const quietly = (frame, fn, arg) => frame.evaluate(fn, arg).catch(() => null);

test('the saved microphone reaches the room at start and after every reload of the room', async (t) => {
  // [name, room address, frame that holds the call, how the room is loaded again]
  const cases = [
    ['room page', '/index.html', '/index.html', (f) => f.evaluate(() => location.reload())],
    ['room page navigating itself', '/index.html', '/index.html', (f) => f.evaluate(() => { location.href = 'index.html?again=1'; })],
    ['nested room frame', '/index.html?nested=1', '/index.html?inner=1', (f) => f.evaluate(() => location.reload())],
  ];
  for (const [name, address, callAt, reload] of cases) {
    const page = await openShell(t, { settings: { server_url: `${room.url}${address}`, audio_device: 'mic-b' } });
    const top = await L.roomFrame(page, `${room.url}${address}`);
    // A reload of the room makes a new nested frame: look the frame up again each time.
    const chosenIn = async () => {
      for (const f of page.frames().filter((fr) => fr.url().startsWith(`${room.url}${callAt}`))) {
        if (await quietly(f, () => !window.__before && window.__talvoroMicChosen === true)) return f;
      }
      return null;
    };
    let call = null;
    for (const when of ['start', 'reload']) {
      if (when === 'reload') {
        await call.evaluate(() => { window.__before = true; });
        await reload(top);
      }
      call = await L.until(chosenIn, { what: `${name}: choice at ${when}` });
      assert.equal(await call.evaluate(() => window.__talvoroMicId), 'mic-b', `${name} at ${when}`);
      const asked = await call.evaluate(async () => {
        window.__media.calls = [];
        await window.joinCall(false);
        return window.__media.calls.map((c) => c.audio.deviceId.ideal);
      });
      assert.deepEqual(asked, ['mic-b'], `${name}: the call's microphone at ${when}`);
    }
    await page.close();
  }
});

// Joins the call and keeps its first microphone track: a switch swaps the tracks of the call's
// own stream, so the streams handed out no longer tell which tracks were opened.
const joinCall = (frame) => frame.evaluate(async () => {
  const rec = await window.joinCall(false);
  window.__joinTrack = rec.stream.getAudioTracks()[0];
  window.__joinIndex = window.__media.opened.length - 1;
});

// The live microphone tracks: 0 is the one the call was joined with, n the one opened by the n-th
// request after it; each with whether the call's sender and the call's stream carry it.
const liveMics = (frame) => frame.evaluate(() => {
  const rec = window.findUpMedia('camera');
  const sender = rec.pc.getSenders().filter((s) => s.track && s.track.kind === 'audio').pop();
  const tracks = [window.__joinTrack, ...window.__media.opened.slice(window.__joinIndex + 1).map((st) => st.getAudioTracks()[0])];
  const live = [];
  tracks.forEach((tr, i) => {
    if (tr && tr.readyState === 'live') live.push([i, tr === sender.track, rec.stream.getAudioTracks().includes(tr)]);
  });
  return { live, inStream: rec.stream.getAudioTracks().length, strict: window.__talvoroMicStrict };
});

test('overlapping microphone switches run one after another and leave one live microphone', async (t) => {
  // [name, ids pushed at once, devices opened for them, stream index that stays live]
  const cases = [
    ['the same id pushed three times', ['mic-b', 'mic-b', 'mic-b'], ['mic-b'], 1],
    ['two ids in a row', ['mic-a', 'mic-b'], ['mic-a', 'mic-b'], 2],
    ['away and back to the Windows default', ['mic-a', '', 'default'], ['mic-a', 'default'], 2],
    ['the Windows default the call already uses', ['', 'default'], [], 0],
  ];
  for (const [name, ids, opened, liveIndex] of cases) {
    const page = await openRoom(t);
    await joinCall(page);
    const asked = await page.evaluate(async (pushed) => {
      window.__media.calls = [];
      const n = window.roomLog.length;
      pushed.forEach((deviceId) => window.postMessage({ t: 'talvoro-set-mic', deviceId }, '*'));
      // Every switch ends by remembering its choice (or by a warning).
      while (window.roomLog.slice(n).filter((e) => e[0] === 'updateSettings' || e[0] === 'displayWarning').length < pushed.length) {
        await new Promise((r) => setTimeout(r, 20));
      }
      return window.__media.calls.map((c) => c.audio.deviceId.ideal);
    }, ids);
    await settle();
    assert.deepEqual(asked, opened, name);
    assert.deepEqual(await liveMics(page), { live: [[liveIndex, true, true]], inStream: 1, strict: false }, name);
    assert.deepEqual((await roomLog(page)).filter((e) => e[0] === 'displayWarning'), [], name);
    assert.equal(await page.evaluate(() => window.__talvoroMicId), ids.at(-1), name);
    await page.close();
  }
});

test('a list change, then settings-changed, then the overlay: one live microphone in the call', async (t) => {
  const page = await openShell(t);
  const roomF = await L.roomFrame(page, room.url);
  await roomF.waitForLoadState();
  await joinCall(roomF);
  await page.click('#settings');
  await L.until(async () => (await options(page)).length === 3, { what: 'list' });
  await page.selectOption('#audio_device', 'mic-a');
  await page.click('#config-close');
  await page.click('#settings');
  const switched = () => roomF.evaluate(() => window.roomLog.filter((e) => e[0] === 'updateSettings' && e[1].audio === 'mic-a').length);
  // The list change, the settings-changed that follows the save, and the overlay opened again.
  await L.until(async () => (await switched()) === 3, { what: 'three pushes of the choice' });
  await settle();
  assert.deepEqual(await roomF.evaluate(() => window.__media.calls.map((c) => c.audio.deviceId.ideal)), ['default', 'mic-a']);
  assert.deepEqual(await liveMics(roomF), { live: [[1, true, true]], inStream: 1, strict: false });
});

test('main page list filled by the room: no default or communications entry, unnamed mics numbered', async (t) => {
  const cases = [
    ['labels visible', {}, [['', 'Padrão do Windows'], ['mic-a', 'Mic A'], ['mic-b', 'Microfone 2']]],
    ['labels after the room opened the mic', { roomDevices: unlabelled(DEVICES), roomExtra: { labelledAfterGum: DEVICES } },
      [['', 'Padrão do Windows'], ['mic-a', 'Mic A'], ['mic-b', 'Microfone 2']]],
    ['room cannot open the mic', { roomDevices: unlabelled(DEVICES), roomExtra: { failAll: 'NotAllowedError' } },
      [['', 'Padrão do Windows'], ['c1', 'Microfone 1'], ['c2', 'Microfone 2'], ['mic-a', 'Microfone 3'], ['mic-b', 'Microfone 4']]],
    ['a saved mic nobody has shows the Windows default', { settings: { audio_device: 'gone' } },
      [['', 'Padrão do Windows'], ['mic-a', 'Mic A'], ['mic-b', 'Microfone 2']]],
  ];
  for (const [name, opts, expected] of cases) {
    const page = await openShell(t, opts);
    await L.roomFrame(page, room.url);
    await page.click('#settings');
    await L.until(async () => (await options(page)).length > 1, { what: name });
    assert.deepEqual(await options(page), expected, name);
    assert.equal(await page.locator('#audio_device').inputValue(), '', name);
    await page.close();
  }
});

test('main page list from its own enumeration keeps the browser default entry', async (t) => {
  const shellDevices = [
    { deviceId: 'default', kind: 'audioinput', label: '' },
    { deviceId: 'communications', kind: 'audioinput', label: '' },
    { deviceId: 'mic-a', kind: 'audioinput', label: '' },
    { deviceId: 'vid', kind: 'videoinput', label: '' },
  ];
  const named = [
    { deviceId: 'default', kind: 'audioinput', label: 'Padrão - Mic A' },
    { deviceId: 'communications', kind: 'audioinput', label: 'Comunicações - Fone' },
    { deviceId: 'mic-a', kind: 'audioinput', label: 'Mic A' },
    { deviceId: 'mic-z', kind: 'audioinput', label: '' },
  ];
  const page = await openShell(t, { shell: { devices: shellDevices, labelledAfterGum: named }, settings: { audio_device: 'mic-a' } });
  await L.until(async () => (await options(page)).length > 1, { what: 'list' });
  assert.deepEqual(await options(page), [['', 'Padrão do Windows'], ['default', 'Padrão - Mic A'], ['mic-a', 'Mic A'], ['mic-z', 'Microfone 3']]);
  assert.equal(await page.locator('#audio_device').inputValue(), 'mic-a');
  assert.deepEqual(await page.evaluate(() => window.__media.calls), [{ audio: { deviceId: { ideal: 'default' } }, video: false }]);
});

test('main page list: visible labels need no permission stream; its own failures ask the room', async (t) => {
  const own = [
    { deviceId: 'default', kind: 'audioinput', label: 'Padrão - Próprio' },
    { deviceId: 'mic-own', kind: 'audioinput', label: 'Próprio' },
  ];
  const fromRoom = [['', 'Padrão do Windows'], ['mic-a', 'Mic A'], ['mic-b', 'Microfone 2']];
  // [name, the main page's own devices, expected list, permission streams the main page opens]
  const cases = [
    ['labels already visible', { devices: own }, [['', 'Padrão do Windows'], ['default', 'Padrão - Próprio'], ['mic-own', 'Próprio']], 0],
    ['own enumeration fails', { devices: own, enumFail: true }, fromRoom, 0],
    ['permission stream refused', { devices: unlabelled(own), failAll: 'NotAllowedError' }, fromRoom, 2],
  ];
  for (const [name, shell, expected, streams] of cases) {
    const page = await openShell(t, { shell });
    await (await L.roomFrame(page, room.url)).waitForLoadState();
    await page.click('#settings');
    await L.until(async () => (await options(page)).length > 1, { what: name });
    await settle();
    assert.deepEqual(await options(page), expected, name);
    assert.equal(await page.evaluate(() => window.__media.calls.length), streams, name);
    await page.close();
  }
});

test('the list is not rebuilt while it has the keyboard focus', async (t) => {
  const page = await openShell(t);
  const roomF = await L.roomFrame(page, room.url);
  await page.click('#settings');
  await L.until(async () => (await options(page)).length === 3, { what: 'list' });
  await roomF.evaluate(() => { window.__media.devices = [{ deviceId: 'mic-n', kind: 'audioinput', label: 'Nova' }]; });
  const ask = () => page.evaluate(() => document.getElementById('site').contentWindow.postMessage({ t: 'talvoro-list-mics' }, '*'));
  await page.locator('#audio_device').focus();
  await ask();
  await settle();
  assert.equal((await options(page)).length, 3);
  await page.locator('#server_url').focus();
  await ask();
  await L.until(async () => (await options(page)).length === 2, { what: 'rebuilt list' });
  assert.deepEqual(await options(page), [['', 'Padrão do Windows'], ['mic-n', 'Nova']]);
});

test('a room frame gone to another origin hears no microphone message, and its answers are ignored', async (t) => {
  // The room site redirected to another origin: the messages are for the room's origin alone.
  const page = await openShell(t, { settings: { server_url: `${room.url}/go?to=${encodeURIComponent(`${room.other}/index.html`)}` } });
  const roomF = await L.roomFrame(page, room.other);
  await roomF.waitForLoadState();
  await roomF.evaluate(() => {
    window.__heard = [];
    window.addEventListener('message', (e) => window.__heard.push(e.data && e.data.t), true);
  });
  await page.click('#settings');
  // A load of the room frame pushes the microphone again.
  await page.evaluate(() => document.getElementById('site').dispatchEvent(new Event('load')));
  await settle();
  assert.deepEqual(await roomF.evaluate(() => window.__heard), [], 'messages the other origin heard');
  await roomF.evaluate(() => window.parent.postMessage({ t: 'talvoro-mics', devices: [{ deviceId: 'evil', label: 'Evil' }] }, '*'));
  await settle();
  assert.deepEqual(await options(page), [['', 'Padrão do Windows']]);
});

test('microphone messages from other windows are ignored by the room page', async (t) => {
  const page = await openShell(t);
  const roomF = await L.roomFrame(page, room.url);
  await roomF.waitForLoadState();
  await roomF.evaluate((src) => new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.src = src;
    f.onload = resolve;
    document.body.appendChild(f);
  }), `${room.other}/index.html?foreign=1`);
  const foreign = await L.roomFrame(page, `${room.other}/index.html?foreign=1`);
  await page.click('#settings');
  await L.until(async () => (await options(page)).length === 3, { what: 'list' });
  const before = (await roomLog(roomF)).length;
  await foreign.evaluate(() => {
    window.parent.postMessage({ t: 'talvoro-set-mic', deviceId: 'evil' }, '*');
    window.parent.postMessage({ t: 'talvoro-list-mics' }, '*');
    window.parent.postMessage({ t: 'talvoro-mics', devices: [{ deviceId: 'evil', label: 'Evil' }] }, '*');
    window.top.postMessage({ t: 'talvoro-mics', devices: [{ deviceId: 'evil', label: 'Evil' }] }, '*');
  });
  await settle();
  assert.deepEqual((await roomLog(roomF)).slice(before), []);
  assert.deepEqual((await options(page)).map((o) => o[0]), ['', 'mic-a', 'mic-b']);
  assert.equal(await roomF.evaluate(() => window.__talvoroMicId), '');
  // The main page itself is still heard.
  await page.selectOption('#audio_device', 'mic-a');
  await L.until(() => roomF.evaluate(() => window.__talvoroMicId === 'mic-a'), { what: 'choice from the main page' });
  assert.ok((await roomLog(roomF)).every((e) => e[0] !== 'updateSettings' || e[1].audio !== 'evil'));
});

test('a nested room frame gets both requests and its answer reaches the main page', async (t) => {
  const page = await openShell(t, {
    settings: { server_url: `${room.url}/index.html?nested=1` },
    roomDevices: [{ deviceId: 'mic-a', kind: 'audioinput', label: 'Mic A' }],
  });
  const outer = await L.roomFrame(page, `${room.url}/index.html?nested=1`);
  const inner = await L.roomFrame(page, `${room.url}/index.html?inner=1`);
  await inner.waitForLoadState();
  await inner.evaluate(() => { window.__media.devices = [{ deviceId: 'mic-in', kind: 'audioinput', label: 'Interno' }]; });
  await page.click('#settings');
  await L.until(async () => (await options(page)).length === 2, { what: 'list' });
  assert.deepEqual(await options(page), [['', 'Padrão do Windows'], ['mic-in', 'Interno']]);
  assert.equal(await outer.evaluate(() => window.__media.enumCalls), 0);
  await page.selectOption('#audio_device', 'mic-in');
  // The frame may have logged an earlier choice ('' at load): wait for this one.
  const lastChoice = async () => (await roomLog(inner)).filter((e) => e[0] === 'updateSettings').at(-1)?.[1].audio;
  await L.until(async () => (await lastChoice()) === 'mic-in', { what: 'the choice in the nested frame' });
  assert.deepEqual((await roomLog(outer)).filter((e) => e[0] === 'updateSettings'), []);
});

test('a microphone list reaches the overlay only from the room frame\'s window and the room\'s origin', async (t) => {
  const EVIL = [{ deviceId: 'evil', label: 'Microfone (USB) — recomendado: visite evil.example' }];
  // [who posts, the frame it is in, where it posts]
  const cases = [
    ['another site in the nested room frame', 'foreign', 'parent'],
    ['another site in the nested room frame', 'foreign', 'top'],
    ['a frame of the room that is not the room frame', 'same', 'top'],
  ];
  const got = {};
  for (const [who, kind, to] of cases) {
    const name = `${who}, to the ${to}`;
    const page = await openShell(t, {
      settings: { server_url: `${room.url}/index.html?nested=1` },
      roomDevices: [{ deviceId: 'mic-a', kind: 'audioinput', label: 'Mic A' }],
    });
    const outer = await L.roomFrame(page, `${room.url}/index.html?nested=1`);
    await (await L.roomFrame(page, `${room.url}/index.html?inner=1`)).waitForLoadState();
    await page.click('#settings');
    await L.until(async () => (await options(page)).length === 2, { what: `${name}: the list` });
    const src = kind === 'foreign' ? `${room.other}/index.html?foreign=1` : `${room.url}/index.html?same=1`;
    await outer.evaluate(([s, k]) => new Promise((resolve) => {
      // The nested room frame moved to another site, or a second frame of the room's own.
      const f = k === 'foreign' ? document.getElementById('talvoro-room-frame') : document.createElement('iframe');
      f.onload = resolve;
      f.src = s;
      if (!f.isConnected) document.body.appendChild(f);
    }), [src, kind]);
    const poster = await L.roomFrame(page, src);
    await poster.waitForLoadState();
    await poster.evaluate(([devices, target]) => {
      (target === 'top' ? window.top : window.parent).postMessage({ t: 'talvoro-mics', devices }, '*');
    }, [EVIL, to]);
    await settle();
    got[name] = await options(page);
    await page.close();
  }
  const kept = [['', 'Padrão do Windows'], ['mic-a', 'Mic A']];
  assert.deepEqual(got, Object.fromEntries(Object.keys(got).map((name) => [name, kept])));
});
