#pragma once
// Stable media device ids, run at document creation in every frame before the integration
// script. The engine salts deviceId per document, so a stored microphone would name nothing
// after a reload or a start; WebView2, which the pages and the stored `audio_device` are
// written for, keeps them. Here a labelled device is named by a hash of its kind and label,
// and the name is turned back into the engine's id of the moment wherever a page hands it in.
// An id that names nothing is passed on unchanged, so the engine refuses it as before.
#include <string_view>

namespace talvoro {

inline constexpr std::string_view device_ids_script = R"JS((function () {
  'use strict';
  const MD = window.MediaDevices;
  const proto = MD && MD.prototype;
  if (!proto || typeof proto.enumerateDevices !== 'function' || typeof proto.getUserMedia !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(proto, '__talvoroStableIds')) return;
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

  // Two FNV-1a passes from different bases: 64 bits, plenty for a handful of devices.
  function hash(text) {
    let a = 0x811c9dc5;
    let b = 0x2f1d5a0b;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      a = Math.imul(a ^ c, 0x01000193);
      b = Math.imul(b ^ c, 0x01000193);
    }
    return (a >>> 0).toString(16).padStart(8, '0') + (b >>> 0).toString(16).padStart(8, '0');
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
    if (!Array.isArray(list)) return list;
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
      return Promise.resolve(origEnum.call(md)).then(remember, () => null);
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

  function engineIds(v, kind) {
    const one = (x) => (typeof x === 'string' && toEngine.has(kind + '\n' + x) ? toEngine.get(kind + '\n' + x) : x);
    if (typeof v === 'string') return one(v);
    if (Array.isArray(v)) return v.map(one);
    if (v && typeof v === 'object') {
      const o = Object.assign({}, v);
      if ('exact' in o) o.exact = engineIds(o.exact, kind);
      if ('ideal' in o) o.ideal = engineIds(o.ideal, kind);
      return o;
    }
    return v;
  }

  function translated(c, kind) {
    if (!named(c)) return c;
    const out = Object.assign({}, c);
    if (out.deviceId != null) out.deviceId = engineIds(out.deviceId, kind);
    if (Array.isArray(c.advanced)) {
      out.advanced = c.advanced.map((a) => (a && typeof a === 'object' && a.deviceId != null
        ? Object.assign({}, a, { deviceId: engineIds(a.deviceId, kind) }) : a));
    }
    return out;
  }

  const stopAll = (s) => {
    try { s.getTracks().forEach((t) => t.stop()); } catch (_) { /* ignored */ }
  };

  // Labels, and with them the ids, stay hidden until the document has used a device of the kind.
  function resolve(md, constraints) {
    const wanted = [['audio', 'audioinput'], ['video', 'videoinput']]
      .filter(([key]) => named(constraints[key]));
    if (!wanted.length) return Promise.resolve(constraints);
    return fresh(md).then((list) => {
      const hidden = (kind) => (list || []).some((d) => { const r = read(d); return r && r.kind === kind && !r.label; });
      const probe = {};
      wanted.forEach(([key, kind]) => { if (unknown(constraints[key], kind) && hidden(kind)) probe[key] = true; });
      if (!Object.keys(probe).length) return null;
      return Promise.resolve(origGum.call(md, probe)).then((s) => { stopAll(s); return fresh(md); }, () => null);
    }).then(() => {
      const out = Object.assign({}, constraints);
      wanted.forEach(([key, kind]) => { out[key] = translated(constraints[key], kind); });
      return out;
    });
  }

  proto.enumerateDevices = function enumerateDevices() {
    return Promise.resolve(origEnum.call(this)).then(remember);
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
  const origApply = T.applyConstraints;
  if (typeof origApply === 'function') {
    T.applyConstraints = function applyConstraints(c) {
      const kind = inputKind(this);
      const md = navigator.mediaDevices;
      if (!kind || !md || !named(c)) return origApply.apply(this, arguments);
      const track = this;
      return fresh(md).then(() => origApply.call(track, translated(c, kind)));
    };
  }
})();)JS";

}  // namespace talvoro
