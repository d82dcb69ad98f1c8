// The stable device ids against a fake engine that, like the real one, knows only its own ids
// and refuses any other: ids are keyed by the installation's secret, and every place a page hands
// in or reads back an id speaks the stable one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { PAGES } from './load.mjs';

const SOURCE = fs.readFileSync(path.join(PAGES, 'device-ids.js'), 'utf8');
const SECRET_A = '0123456789abcdef0123456789abcdef';
const SECRET_B = 'fedcba9876543210fedcba9876543210';

// devices: [kind, engine id, label]; labels show once `granted` (a microphone was opened).
function engine(secret, devices, { granted = true } = {}) {
  const state = { granted, opened: [] };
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
  const g = { MediaDevices, HTMLMediaElement, MediaStreamTrack, TextEncoder, BigInt, Promise, Map, Object, Array };
  g.window = g;
  g.navigator = { mediaDevices: new MediaDevices() };
  const context = vm.createContext(g);
  vm.runInContext(`${SOURCE}(${JSON.stringify(secret)});`, context);
  return { g, state, md: g.navigator.mediaDevices };
}

const DEVICES = [
  ['audioinput', 'mic-engine-1', 'Microfone USB'],
  ['audiooutput', 'default', 'Padrão'],
  ['audiooutput', 'out-engine-1', 'Alto-falantes'],
  ['audiooutput', 'out-engine-2', 'Fone de ouvido'],
];

const listed = async (e) => (await e.md.enumerateDevices()).map((d) => [d.kind, d.deviceId, d.label]);

test('device ids: keyed per installation, the same for the same secret', async () => {
  const a = await listed(engine(SECRET_A, DEVICES));
  const again = await listed(engine(SECRET_A, DEVICES));
  const b = await listed(engine(SECRET_B, DEVICES));
  assert.deepEqual(a, again, 'the same installation');
  for (let i = 0; i < DEVICES.length; i++) {
    const [kind, engineId, label] = DEVICES[i];
    if (engineId === 'default') {
      assert.equal(a[i][1], 'default', 'the default entry keeps its name');
      continue;
    }
    assert.match(a[i][1], /^[0-9a-f]{16}$/, label);
    assert.notEqual(a[i][1], engineId, label);
    assert.notEqual(a[i][1], b[i][1], `${label}: another installation, another id`);
    assert.equal(a[i][0], kind);
  }
  // An installation without a well-formed secret keeps the engine's ids rather than unkeyed ones.
  for (const bad of ['', 'xyz', SECRET_A.toUpperCase(), SECRET_A + '0', undefined]) {
    assert.deepEqual(await listed(engine(bad, DEVICES)), DEVICES, `secret ${bad}`);
  }
});

test('device ids: a speaker chosen by its stable id plays there, and sinkId reads back the stable id', async () => {
  const e = engine(SECRET_A, DEVICES);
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
  const fresh = engine(SECRET_A, DEVICES, { granted: false });
  const el2 = new fresh.g.HTMLMediaElement();
  await el2.setSinkId(ids['Alto-falantes']);
  assert.equal(el2.engineSink, 'out-engine-1');
  assert.equal(fresh.state.opened.length, 1, 'one microphone opened to learn the labels');
});

test('device ids: constraints and settings read back in stable ids', async () => {
  const e = engine(SECRET_A, DEVICES);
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
