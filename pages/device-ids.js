// Stable media device ids, run at document creation in every frame before the integration
// script. The engine salts deviceId per document, so a stored microphone or speaker would name
// nothing after a reload or a start; WebView2, which the pages and the stored `audio_device` are
// written for, keeps them. Here a labelled device is named by a keyed hash (SipHash-2-4) of its
// kind and label, keyed, as a browser keys its ids, per origin: the shell derives each origin's
// key from this installation's secret and answers the key address with the key of the origin
// the engine names as the asker. So the same label gives other ids elsewhere, a list of common
// labels does not turn an id back into its label, and what runs here (the page's own built-ins
// among it) holds nothing beyond this origin's key. The shell page gets the room's key: the
// overlay stores ids for the room. The name is turned back into the engine's id of the moment
// wherever a page hands one in (getUserMedia, applyConstraints, setSinkId, an AudioContext's
// sinkId) and the engine's id into the name wherever a page reads one (device lists, settings,
// capabilities, constraints, sinkId). An id that names nothing is passed on unchanged, so the
// engine refuses it as before.
//
// The shell registers this text followed by a call with the key's address.
(function (keyUrl) {
  'use strict';
  const MD = window.MediaDevices;
  const proto = MD && MD.prototype;
  if (!proto || typeof proto.enumerateDevices !== 'function' || typeof proto.getUserMedia !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(proto, '__talvoroStableIds')) return;
  if (typeof keyUrl !== 'string' || typeof BigInt !== 'function' || typeof TextEncoder !== 'function' ||
      typeof XMLHttpRequest !== 'function') return;
  try {
    Object.defineProperty(proto, '__talvoroStableIds', { value: true });
  } catch (_) {
    return;
  }
  const origEnum = proto.enumerateDevices;
  const origGum = proto.getUserMedia;
  const KINDS = { audioinput: 1, audiooutput: 1, videoinput: 1 };
  const KEPT = { '': 1, default: 1, communications: 1 };
  const toStable = new Map(); // kind \n engine id -> stable id
  const toEngine = new Map(); // kind \n stable id -> engine id
  const groups = new Map(); // engine group -> stable group
  const STABLE = /^[0-9a-f]{16}$/;

  // Kept now: the page's own code may replace the globals later.
  const Big = BigInt;
  const XHR = XMLHttpRequest;
  const utf8 = new TextEncoder();
  const MASK = (Big(1) << Big(64)) - Big(1);
  const KEY = /^[0-9a-f]{32}$/;
  const keyWord = (hex) => Big('0x' + hex.slice(14, 16) + hex.slice(12, 14) + hex.slice(10, 12) + hex.slice(8, 10) +
    hex.slice(6, 8) + hex.slice(4, 6) + hex.slice(2, 4) + hex.slice(0, 2));
  let keyText = '';
  let K0 = null;
  let K1 = null;

  // This origin's key, asked afresh for every list: the shell page's follows the room address.
  // Without a well-formed one the engine's own ids stay: never an unkeyed hash.
  function askKey() {
    return new Promise((done) => {
      try {
        const xhr = new XHR();
        xhr.open('GET', keyUrl, true);
        xhr.onload = () => done(String(xhr.responseText).trim());
        xhr.onerror = () => done('');
        xhr.send();
      } catch (_) {
        done('');
      }
    });
  }

  // Ids learnt under another key name nothing now.
  function useKey(text) {
    const key = KEY.test(text) ? text : '';
    if (key === keyText) return;
    keyText = key;
    K0 = key ? keyWord(key.slice(0, 16)) : null;
    K1 = key ? keyWord(key.slice(16)) : null;
    toStable.clear();
    toEngine.clear();
    groups.clear();
  }

  // The engine's list with this origin's key in force.
  const keyed = (listed) => Promise.all([listed, askKey()]).then(([list, key]) => {
    useKey(key);
    return remember(list);
  });

  // SipHash-2-4 of the UTF-8 bytes, keyed with the installation's 128-bit secret.
  function hash(text) {
    const bytes = utf8.encode(text);
    const rotl = (x, b) => ((x << Big(b)) | (x >> Big(64 - b))) & MASK;
    let v0 = K0 ^ Big('0x736f6d6570736575');
    let v1 = K1 ^ Big('0x646f72616e646f6d');
    let v2 = K0 ^ Big('0x6c7967656e657261');
    let v3 = K1 ^ Big('0x7465646279746573');
    const round = () => {
      v0 = (v0 + v1) & MASK; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
      v2 = (v2 + v3) & MASK; v3 = rotl(v3, 16); v3 ^= v2;
      v0 = (v0 + v3) & MASK; v3 = rotl(v3, 21); v3 ^= v0;
      v2 = (v2 + v1) & MASK; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const word = (at, count) => {
      let m = Big(0);
      for (let j = count - 1; j >= 0; j--) m = (m << Big(8)) | Big(bytes[at + j]);
      return m;
    };
    const whole = bytes.length - (bytes.length % 8);
    for (let i = 0; i < whole; i += 8) {
      const m = word(i, 8);
      v3 ^= m; round(); round(); v0 ^= m;
    }
    const last = (Big(bytes.length & 0xff) << Big(56)) | word(whole, bytes.length - whole);
    v3 ^= last; round(); round(); v0 ^= last;
    v2 ^= Big(0xff);
    round(); round(); round(); round();
    return ((v0 ^ v1 ^ v2 ^ v3) & MASK).toString(16).padStart(16, '0');
  }

  function read(d) {
    try {
      return { kind: String(d.kind), id: String(d.deviceId), label: String(d.label), group: String(d.groupId) };
    } catch (_) {
      return null;
    }
  }

  const mappable = (r) => r && KINDS[r.kind] && r.label && !KEPT[r.id.toLowerCase()];

  function dress(d, r, id, group) {
    const kind = r.kind;
    const label = r.label;
    try {
      Object.defineProperty(d, 'deviceId', { value: id, enumerable: true, configurable: true });
      Object.defineProperty(d, 'groupId', { value: group, enumerable: true, configurable: true });
      Object.defineProperty(d, 'toJSON', {
        value: function toJSON() { return { deviceId: id, kind, label, groupId: group }; },
        configurable: true,
      });
      const caps = d.getCapabilities;
      if (typeof caps === 'function') {
        Object.defineProperty(d, 'getCapabilities', {
          value: function getCapabilities() { return stableFields(caps.call(d), kind); },
          configurable: true,
        });
      }
    } catch (_) { /* left with the engine's ids */ }
  }

  function remember(list) {
    if (!Array.isArray(list) || !keyText) return list;
    const rows = list.map(read);
    // A group is named by the labels of its devices; shared labels get a running number.
    const groupLabels = new Map();
    rows.forEach((r) => {
      if (!mappable(r) || !r.group) return;
      if (!groupLabels.has(r.group)) groupLabels.set(r.group, []);
      groupLabels.get(r.group).push(r.kind + '\n' + r.label);
    });
    groupLabels.forEach((labels, g) => groups.set(g, hash('group\n' + labels.sort().join('\n'))));
    // Only the latest labelled list says which devices are there now.
    if (rows.some(mappable)) toEngine.clear();
    const used = new Map();
    list.forEach((d, i) => {
      const r = rows[i];
      if (!r) return;
      const group = groups.get(r.group) || r.group;
      if (!mappable(r)) {
        if (group !== r.group) dress(d, r, r.id, group);
        return;
      }
      const base = r.kind + '\n' + r.label;
      const n = used.get(base) || 0;
      used.set(base, n + 1);
      const id = hash(n ? base + '\n' + n : base);
      toStable.set(r.kind + '\n' + r.id, id);
      toEngine.set(r.kind + '\n' + id, r.id);
      dress(d, r, id, group);
    });
    return list;
  }

  function stableFields(o, kind) {
    try {
      if (o && typeof o.deviceId === 'string') {
        const id = toStable.get(kind + '\n' + o.deviceId);
        if (id) o.deviceId = id;
      }
      if (o && typeof o.groupId === 'string' && groups.has(o.groupId)) o.groupId = groups.get(o.groupId);
    } catch (_) { /* left as the engine gave it */ }
    return o;
  }

  const fresh = (md) => {
    try {
      return keyed(Promise.resolve(origEnum.call(md))).then((list) => list, () => null);
    } catch (_) {
      return Promise.resolve(null);
    }
  };

  // The ids a constraint names: a string, an array, or { exact } / { ideal } of either.
  function ids(v) {
    if (typeof v === 'string') return [v];
    if (Array.isArray(v)) return v.filter((x) => typeof x === 'string');
    if (v && typeof v === 'object') return ids(v.exact).concat(ids(v.ideal));
    return [];
  }

  function trackSets(c) {
    if (!c || typeof c !== 'object') return [];
    const sets = [c];
    if (Array.isArray(c.advanced)) c.advanced.forEach((a) => { if (a && typeof a === 'object') sets.push(a); });
    return sets;
  }

  const named = (c) => trackSets(c).some((s) => ids(s.deviceId).some((id) => STABLE.test(id)));
  const unknown = (c, kind) => trackSets(c).some((s) => ids(s.deviceId)
    .some((id) => STABLE.test(id) && !toEngine.has(kind + '\n' + id)));

  // Ids in a constraint value, each through `map` (kind \n id -> id), in a copy.
  function mapIds(v, kind, map) {
    const one = (x) => (typeof x === 'string' && map.has(kind + '\n' + x) ? map.get(kind + '\n' + x) : x);
    if (typeof v === 'string') return one(v);
    if (Array.isArray(v)) return v.map(one);
    if (v && typeof v === 'object') {
      const o = Object.assign({}, v);
      if ('exact' in o) o.exact = mapIds(o.exact, kind, map);
      if ('ideal' in o) o.ideal = mapIds(o.ideal, kind, map);
      return o;
    }
    return v;
  }

  function constraintIds(c, kind, map) {
    if (!c || typeof c !== 'object') return c;
    const out = Object.assign({}, c);
    if (out.deviceId != null) out.deviceId = mapIds(out.deviceId, kind, map);
    if (Array.isArray(c.advanced)) {
      out.advanced = c.advanced.map((a) => (a && typeof a === 'object' && a.deviceId != null
        ? Object.assign({}, a, { deviceId: mapIds(a.deviceId, kind, map) }) : a));
    }
    return out;
  }

  const translated = (c, kind) => (named(c) ? constraintIds(c, kind, toEngine) : c);

  const stopAll = (s) => {
    try { s.getTracks().forEach((t) => t.stop()); } catch (_) { /* ignored */ }
  };

  // Labels, and with them the ids, stay hidden until the document has used a device; a speaker's
  // label comes with the microphone's.
  const PROBE = { audioinput: 'audio', audiooutput: 'audio', videoinput: 'video' };
  function learn(md, kinds) {
    return fresh(md).then((list) => {
      const hidden = (kind) => (list || []).some((d) => { const r = read(d); return r && r.kind === kind && !r.label; });
      const probe = {};
      kinds.forEach((kind) => { if (hidden(kind)) probe[PROBE[kind]] = true; });
      if (!Object.keys(probe).length) return null;
      return Promise.resolve(origGum.call(md, probe)).then((s) => { stopAll(s); return fresh(md); }, () => null);
    });
  }

  function resolve(md, constraints) {
    const wanted = [['audio', 'audioinput'], ['video', 'videoinput']]
      .filter(([key]) => named(constraints[key]));
    if (!wanted.length) return Promise.resolve(constraints);
    const missing = wanted.filter(([key, kind]) => unknown(constraints[key], kind)).map(([, kind]) => kind);
    return (missing.length ? learn(md, missing) : fresh(md)).then(() => {
      const out = Object.assign({}, constraints);
      wanted.forEach(([key, kind]) => { out[key] = translated(constraints[key], kind); });
      return out;
    });
  }

  proto.enumerateDevices = function enumerateDevices() {
    return keyed(Promise.resolve(origEnum.call(this)));
  };

  proto.getUserMedia = function getUserMedia(constraints) {
    const md = this;
    if (!constraints || typeof constraints !== 'object') return origGum.call(md, constraints);
    let ready;
    try {
      ready = resolve(md, constraints);
    } catch (_) {
      ready = Promise.resolve(constraints);
    }
    return ready.then((c) => origGum.call(md, c)).then((stream) => fresh(md).then(() => stream));
  };

  // ---- speakers ----------------------------------------------------------------------------

  const OUT = 'audiooutput\n';
  const engineOutput = (id) => (typeof id === 'string' && toEngine.has(OUT + id) ? toEngine.get(OUT + id) : id);
  const stableOutput = (id) => (typeof id === 'string' && toStable.has(OUT + id) ? toStable.get(OUT + id) : id);

  // A speaker named before this document listed any (a stored choice) is looked up first.
  function outputKnown(id) {
    const md = navigator.mediaDevices;
    if (typeof id !== 'string' || !STABLE.test(id) || toEngine.has(OUT + id) || !md) return Promise.resolve();
    return learn(md, ['audiooutput']);
  }

  function speakers(target) {
    if (!target) return;
    const set = target.setSinkId;
    if (typeof set === 'function') {
      target.setSinkId = function setSinkId(id) {
        const args = Array.prototype.slice.call(arguments);
        if (typeof id !== 'string' || !STABLE.test(id)) return set.apply(this, args);
        const el = this;
        return outputKnown(id).then(() => {
          args[0] = engineOutput(id);
          return set.apply(el, args);
        });
      };
    }
    const own = Object.getOwnPropertyDescriptor(target, 'sinkId');
    if (own && typeof own.get === 'function' && own.configurable) {
      const get = own.get;
      Object.defineProperty(target, 'sinkId', {
        get: Object.getOwnPropertyDescriptor({ get sinkId() { return stableOutput(get.call(this)); } }, 'sinkId').get,
        set: own.set,
        enumerable: own.enumerable,
        configurable: true,
      });
    }
  }
  speakers(window.HTMLMediaElement && window.HTMLMediaElement.prototype);
  speakers(window.AudioContext && window.AudioContext.prototype);

  // new AudioContext({ sinkId }) is answered at once, so only a speaker already listed is named.
  if (typeof window.AudioContext === 'function' && typeof Proxy === 'function') {
    try {
      window.AudioContext = new Proxy(window.AudioContext, {
        construct(target, args, newTarget) {
          const o = args[0];
          if (o && typeof o === 'object' && typeof o.sinkId === 'string' && toEngine.has(OUT + o.sinkId)) {
            args = [Object.assign({}, o, { sinkId: engineOutput(o.sinkId) })].concat(Array.prototype.slice.call(args, 1));
          }
          return Reflect.construct(target, args, newTarget);
        },
      });
    } catch (_) { /* the engine's ids there */ }
  }

  // ---- tracks -------------------------------------------------------------------------------

  const T = window.MediaStreamTrack && window.MediaStreamTrack.prototype;
  if (!T) return;
  const inputKind = (t) => {
    try {
      return t.kind === 'audio' ? 'audioinput' : t.kind === 'video' ? 'videoinput' : '';
    } catch (_) {
      return '';
    }
  };
  ['getSettings', 'getCapabilities'].forEach((name) => {
    const orig = T[name];
    if (typeof orig !== 'function') return;
    T[name] = { [name]() { return stableFields(orig.call(this), inputKind(this)); } }[name];
  });
  const origConstraints = T.getConstraints;
  if (typeof origConstraints === 'function') {
    T.getConstraints = function getConstraints() {
      const c = origConstraints.call(this);
      try {
        return constraintIds(c, inputKind(this), toStable);
      } catch (_) {
        return c;
      }
    };
  }
  const origApply = T.applyConstraints;
  if (typeof origApply === 'function') {
    T.applyConstraints = function applyConstraints(c) {
      const kind = inputKind(this);
      const md = navigator.mediaDevices;
      if (!kind || !md || !named(c)) return origApply.apply(this, arguments);
      const track = this;
      return (unknown(c, kind) ? learn(md, [kind]) : fresh(md)).then(() => origApply.call(track, translated(c, kind)));
    };
  }
})
