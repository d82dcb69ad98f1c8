// The stable device ids against a fake engine that, like the real one, knows only its own ids
// and refuses any other: ids are keyed by the key the shell gives the frame's origin, and every
// place a page hands in or reads back an id speaks the stable one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { PAGES } from './load.mjs';

const SOURCE = fs.readFileSync(path.join(PAGES, 'device-ids.js'), 'utf8');
const KEY_A = '0123456789abcdef0123456789abcdef';
const KEY_B = 'fedcba9876543210fedcba9876543210';
const KEY_URL = 'talvoro-ids:key';

// devices: [kind, engine id, label]; labels show once `granted` (a microphone was opened).
// `key` is the shell's answer at the key's address (state.key changes it; null: a failed request).
function engine(key, devices, { granted = true } = {}) {
  const state = { granted, opened: [], key, asked: [] };
  const notFound = () => Promise.reject(Object.assign(new Error('Requested device not found'), { name: 'NotFoundError' }));
  const outputs = new Set(['', 'default', ...devices.filter(([k]) => k === 'audiooutput').map(([, id]) => id)]);
  class MediaDevices {
    enumerateDevices() {
      return Promise.resolve(devices.map(([kind, deviceId, label]) => (
        { kind, deviceId, label: state.granted ? label : '', groupId: 'g-' + deviceId })));
    }
    getUserMedia(c) {
      state.opened.push(c);
      state.granted = true;
      return Promise.resolve({ getTracks: () => [{ stop() {} }] });
    }
  }
  class HTMLMediaElement {
    constructor() { this.engineSink = ''; }
    setSinkId(id) {
      if (!outputs.has(id)) return notFound();
      this.engineSink = id;
      return Promise.resolve();
    }
  }
  Object.defineProperty(HTMLMediaElement.prototype, 'sinkId', {
    get() { return this.engineSink; }, enumerable: true, configurable: true,
  });
  class MediaStreamTrack {
    constructor(kind, constraints, settings) { Object.assign(this, { kind, constraints, settings }); }
    getConstraints() { return JSON.parse(JSON.stringify(this.constraints)); }
    getSettings() { return { ...this.settings }; }
    applyConstraints(c) { this.constraints = c; return Promise.resolve(); }
  }
  class XMLHttpRequest {
    open(method, url) { Object.assign(this, { method, url }); }
    send() {
      state.asked.push([this.method, this.url]);
      setTimeout(() => {
        if (this.url !== KEY_URL || state.key === null) {
          this.onerror?.();
          return;
        }
        this.responseText = state.key;
        this.onload?.();
      }, 0);
    }
  }
  const g = { MediaDevices, HTMLMediaElement, MediaStreamTrack, XMLHttpRequest, TextEncoder, BigInt, Promise, Map, Object, Array };
  g.window = g;
  g.navigator = { mediaDevices: new MediaDevices() };
  const context = vm.createContext(g);
  vm.runInContext(`${SOURCE}(${JSON.stringify(KEY_URL)});`, context);
  return { g, state, md: g.navigator.mediaDevices };
}

const DEVICES = [
  ['audioinput', 'mic-engine-1', 'Microfone USB'],
  ['audiooutput', 'default', 'Padrão'],
  ['audiooutput', 'out-engine-1', 'Alto-falantes'],
  ['audiooutput', 'out-engine-2', 'Fone de ouvido'],
];

const listed = async (e) => (await e.md.enumerateDevices()).map((d) => [d.kind, d.deviceId, d.label]);

test('device ids: keyed by the origin\'s key, the same for the same key', async () => {
  const a = await listed(engine(KEY_A, DEVICES));
  const again = await listed(engine(KEY_A, DEVICES));
  const b = await listed(engine(KEY_B, DEVICES));
  assert.deepEqual(a, again, 'the same origin and installation');
  for (let i = 0; i < DEVICES.length; i++) {
    const [kind, engineId, label] = DEVICES[i];
    if (engineId === 'default') {
      assert.equal(a[i][1], 'default', 'the default entry keeps its name');
      continue;
    }
    assert.match(a[i][1], /^[0-9a-f]{16}$/, label);
    assert.notEqual(a[i][1], engineId, label);
    assert.notEqual(a[i][1], b[i][1], `${label}: another key, another id`);
    assert.equal(a[i][0], kind);
  }
  // Without a well-formed key the engine's ids stay rather than unkeyed ones; a key text ending in a
  // line end is still the key.
  for (const bad of ['', 'xyz', KEY_A.toUpperCase(), KEY_A + '0', null]) {
    assert.deepEqual(await listed(engine(bad, DEVICES)), DEVICES, `key ${bad}`);
  }
  assert.deepEqual(await listed(engine(`${KEY_A}\n`, DEVICES)), a);
});

test('device ids: the key is asked for every list; a new key renames the devices and forgets the old names', async () => {
  const e = engine(KEY_A, DEVICES);
  const a = await listed(e);
  const speaker = a.find(([, , label]) => label === 'Fone de ouvido')[1];
  e.state.key = KEY_B;
  const b = await listed(e);
  assert.deepEqual(b, await listed(engine(KEY_B, DEVICES)), 'the new key\'s ids');
  assert.deepEqual(e.state.asked, [['GET', KEY_URL], ['GET', KEY_URL]]);
  const el = new e.g.HTMLMediaElement();
  await assert.rejects(el.setSinkId(speaker), { name: 'NotFoundError' }, 'a name of the old key');
  // The key's address failing: the engine's own ids, nothing left of the old names.
  e.state.key = null;
  assert.deepEqual(await listed(e), DEVICES);
});

test('device ids: a speaker chosen by its stable id plays there, and sinkId reads back the stable id', async () => {
  const e = engine(KEY_A, DEVICES);
  const ids = Object.fromEntries((await listed(e)).map(([, id, label]) => [label, id]));
  const el = new e.g.HTMLMediaElement();
  await el.setSinkId(ids['Fone de ouvido']);
  assert.equal(el.engineSink, 'out-engine-2', 'the engine got its own id');
  assert.equal(el.sinkId, ids['Fone de ouvido']);
  await el.setSinkId('default');
  assert.equal(el.sinkId, 'default');
  await assert.rejects(el.setSinkId('0000000000000000'), { name: 'NotFoundError' }, 'an id naming nothing');
  await assert.rejects(el.setSinkId('out-engine-9'), { name: 'NotFoundError' });

  // A stored choice, named before this document listed anything and while labels are hidden.
  const fresh = engine(KEY_A, DEVICES, { granted: false });
  const el2 = new fresh.g.HTMLMediaElement();
  await el2.setSinkId(ids['Alto-falantes']);
  assert.equal(el2.engineSink, 'out-engine-1');
  assert.equal(fresh.state.opened.length, 1, 'one microphone opened to learn the labels');
});

test('device ids: constraints and settings read back in stable ids', async () => {
  const e = engine(KEY_A, DEVICES);
  const mic = (await listed(e)).find(([kind]) => kind === 'audioinput')[1];
  const cases = [
    [{ deviceId: 'mic-engine-1' }, { deviceId: mic }],
    [{ deviceId: { exact: 'mic-engine-1' } }, { deviceId: { exact: mic } }],
    [{ deviceId: { ideal: ['default', 'mic-engine-1'] } }, { deviceId: { ideal: ['default', mic] } }],
    [{ advanced: [{ deviceId: 'mic-engine-1' }, { echoCancellation: true }] },
      { advanced: [{ deviceId: mic }, { echoCancellation: true }] }],
    [{ deviceId: 'unknown-engine-id' }, { deviceId: 'unknown-engine-id' }],
  ];
  for (const [engineSide, pageSide] of cases) {
    const track = new e.g.MediaStreamTrack('audio', engineSide, { deviceId: 'mic-engine-1', groupId: 'g-mic-engine-1' });
    assert.deepEqual(JSON.parse(JSON.stringify(track.getConstraints())), pageSide, JSON.stringify(engineSide));
    assert.equal(track.getSettings().deviceId, mic);
    // And handed back in, the engine gets its own id again.
    await track.applyConstraints(pageSide);
    assert.deepEqual(JSON.parse(JSON.stringify(track.constraints)), engineSide, `applied ${JSON.stringify(pageSide)}`);
  }
});
