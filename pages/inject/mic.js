// Microphone rules in the room page: the system's default microphone rather than the
// communications one, the choice of the main page's overlay (window messages), and the switch of
// the microphone of a call in progress.

const TXT_MIC_OPEN = 'Não deu para abrir o microfone';
const TXT_MIC_SWITCH = 'Não deu para trocar o microfone. O atual continua.';

function isWindowsCommMic(device) {
  if (!device) return false;
  if (String(device.deviceId || '').toLowerCase() === 'communications') return true;
  const label = String(device.label || '').toLowerCase();
  if (label.startsWith('communications -') || label.startsWith('communications \u2014')) return true;
  return label.startsWith('comunica') && label.indexOf(' - ') > 0;
}

function withAudioDevice(constraints, id) {
  const audio = constraints.audio === true ? {} : Object.assign({}, constraints.audio);
  audio.deviceId = { ideal: id };
  return Object.assign({}, constraints, { audio });
}

// A plain audio request opens the Windows communications device; "default" is the general one.
function applyMicDevice(constraints, deviceId) {
  if (!constraints || !constraints.audio) return constraints;
  const id = String(deviceId == null ? '' : deviceId).trim();
  return withAudioDevice(constraints, !id || id === 'default' ? 'default' : id);
}

// The parent's origin as the engine tells it, when the parent is the shell page; else empty.
function shellOrigin() {
  try {
    const list = window.location.ancestorOrigins;
    const origin = list && list.length ? String(list[0]) : '';
    return origin && new URL(origin).hostname === SHELL_HOST ? origin : '';
  } catch (_) {
    return '';
  }
}

function roomFrameWindow() {
  const el = document.getElementById('talvoro-room-frame');
  return (el && el.contentWindow) || null;
}

// The device id each microphone track was opened for, so a switch to the id already in use
// opens nothing.
const micIdOfTrack = new WeakMap();

function openMic(constraints) {
  return safeGetUserMedia(constraints).then((stream) => {
    const audio = constraints && constraints.audio;
    const d = audio && typeof audio === 'object' ? audio.deviceId : null;
    const raw = d == null ? null : (typeof d === 'string' ? d : (d.ideal != null ? d.ideal : d.exact));
    if (raw != null && stream && typeof stream.getAudioTracks === 'function') {
      stream.getAudioTracks().forEach((t) => micIdOfTrack.set(t, String(raw)));
    }
    return stream;
  });
}

function pickNonCommMic(constraints, firstError) {
  return safeEnum().then((list) => {
    const dev = (list || []).find((d) => {
      if (!d || d.kind !== 'audioinput' || isWindowsCommMic(d) || !d.deviceId) return false;
      const id = String(d.deviceId).toLowerCase();
      return id !== 'default' && id !== 'communications';
    });
    if (!dev) throw firstError || namedError(TXT_MIC_OPEN, 'AbortError');
    return openMic(withAudioDevice(constraints, dev.deviceId));
  });
}

function getUserMediaForced(constraints, forcedId) {
  const next = applyMicDevice(constraints, forcedId);
  return openMic(next).catch((e) => {
    if (window.__talvoroMicStrict === true) throw e;
    const audio = next && next.audio;
    const hasId = !!audio && typeof audio === 'object' && audio.deviceId != null;
    const name = e && e.name;
    if (!hasId || (name !== 'OverconstrainedError' && name !== 'NotFoundError')) {
      throw e || namedError(TXT_MIC_OPEN, 'AbortError');
    }
    const d = audio.deviceId;
    const raw = typeof d === 'string' ? d : (d.ideal != null ? d.ideal : d.exact);
    const wanted = raw == null ? '' : String(raw);
    if (wanted && wanted !== 'default') {
      const again = Object.assign({}, next, {
        audio: Object.assign({}, audio, { deviceId: { ideal: 'default' } }),
      });
      return openMic(again).catch(() => pickNonCommMic(next, e));
    }
    return pickNonCommMic(next, e);
  });
}

function rememberMic(chosen) {
  window.__talvoroMicChosen = true;
  window.__talvoroMicId = chosen;
  callRoom('updateSettings', { audio: chosen });
}

function audioSender(rec) {
  let sender = null;
  try {
    const pc = rec && rec.pc;
    const senders = pc && typeof pc.getSenders === 'function' ? pc.getSenders() : null;
    (senders || []).forEach((s) => {
      if (s && s.track && s.track.kind === 'audio') sender = s;
    });
  } catch (_) {
    sender = null;
  }
  return sender;
}

function switchMic(chosen) {
  const rec = callRoom('findUpMedia', 'camera');
  const sender = audioSender(rec);
  if (!sender) {
    rememberMic(chosen);
    return Promise.resolve();
  }
  const id = chosen.trim();
  const want = !id || id === 'default' ? 'default' : id;
  const current = sender.track;
  if (current && current.readyState === 'live' && micIdOfTrack.get(current) === want) {
    rememberMic(chosen);
    return Promise.resolve();
  }
  let opened = null;
  let replaced = false;
  window.__talvoroMicStrict = true;
  return getUserMediaForced({ audio: { deviceId: { ideal: want } }, video: false }, chosen)
    .then((stream) => {
      opened = stream;
      const track = stream && stream.getAudioTracks()[0];
      if (!track) throw new Error('sem áudio');
      // Whatever the sender carries now is what the new track replaces and what gets stopped.
      const oldTrack = sender.track;
      // A muted microphone stays muted.
      track.enabled = !(oldTrack && oldTrack.enabled === false);
      return Promise.resolve(sender.replaceTrack(track)).then(() => {
        replaced = true;
        rememberMic(chosen);
        if (rec.stream) {
          try { if (oldTrack) rec.stream.removeTrack(oldTrack); } catch (_) { /* ignored */ }
          try { rec.stream.addTrack(track); } catch (_) { /* ignored */ }
        }
        callRoom('talvoroHookLocalTalk', rec.stream, true);
        try { if (oldTrack && oldTrack !== track) oldTrack.stop(); } catch (_) { /* ignored */ }
      });
    })
    .catch(() => {
      // The call keeps its old microphone; do not leave the refused one open.
      if (opened && !replaced) stopTracks(opened);
      callRoom('displayWarning', TXT_MIC_SWITCH);
    })
    .then(() => {
      window.__talvoroMicStrict = false;
    });
}

// The main page pushes the choice on several occasions close together; two switches running at
// once would both replace the same track and leave one opened microphone running for nobody.
let micSwitches = Promise.resolve();

function useMicInRoom(deviceId) {
  const chosen = deviceId == null ? '' : String(deviceId);
  micSwitches = micSwitches.then(() => switchMic(chosen), () => switchMic(chosen));
  return micSwitches;
}

function answerMics(e) {
  const reply = (list) => {
    try {
      const devices = [];
      (list || []).forEach((d) => {
        if (!d || d.kind !== 'audioinput') return;
        const id = d.deviceId == null ? '' : String(d.deviceId);
        if (id.toLowerCase() === 'default' || isWindowsCommMic(d)) return;
        devices.push({ deviceId: id, label: d.label ? String(d.label) : '' });
      });
      e.source.postMessage({ t: 'talvoro-mics', devices }, e.origin);
    } catch (_) { /* ignored */ }
  };
  const pmd = navigator.mediaDevices;
  if (!pmd || typeof pmd.enumerateDevices !== 'function') {
    reply([]);
    return;
  }
  Promise.resolve().then(() => pmd.enumerateDevices()).then((first) => {
    const inputs = (first || []).filter((d) => d && d.kind === 'audioinput');
    if (inputs.some((d) => d.label)) {
      reply(first);
      return;
    }
    // Labels stay hidden until the page has used the microphone once.
    safeGetUserMedia({ audio: { deviceId: { ideal: 'default' } }, video: false })
      .then((s) => {
        stopTracks(s);
        return pmd.enumerateDevices();
      })
      .then(reply, () => reply(inputs.length ? first : []));
  }, () => reply([]));
}

function onMicMessage(e) {
  const data = (e && e.data) || {};
  const t = data.t;
  if (t === 'talvoro-mics') {
    // Only the room's own nested frame speaks for the room, and only to the shell page.
    const inner = roomFrameWindow();
    const shell = shellOrigin();
    if (!inner || e.source !== inner || e.origin !== window.location.origin || !shell) return;
    try {
      window.parent.postMessage({
        t: 'talvoro-mics',
        devices: Array.isArray(data.devices) ? data.devices : [],
      }, shell);
    } catch (_) { /* ignored */ }
    return;
  }
  if (t === 'talvoro-set-mic') {
    if (e.source !== window.parent) return;
    const chosen = data.deviceId == null ? '' : String(data.deviceId);
    const inner = roomFrameWindow();
    if (inner) {
      try {
        inner.postMessage({ t: 'talvoro-set-mic', deviceId: chosen }, window.location.origin);
        return;
      } catch (_) { /* fall through and apply it here */ }
    }
    useMicInRoom(chosen);
    return;
  }
  if (t !== 'talvoro-list-mics') return;
  if (e.source !== window.parent) return;
  const inner = roomFrameWindow();
  if (inner) {
    try {
      inner.postMessage({ t: 'talvoro-list-mics' }, window.location.origin);
    } catch (_) { /* ignored */ }
    return;
  }
  answerMics(e);
}

function installMic(md) {
  window.__talvoroMicChosen = false;
  window.__talvoroMicId = '';
  window.__talvoroMicStrict = false;

  // No time limit here: a former limit answered an empty list on slow PCs and hid every microphone.
  md.enumerateDevices = function enumerateDevices() {
    return safeEnum().catch(() => []);
  };

  window.addEventListener('message', onMicMessage);

  md.getUserMedia = function getUserMedia(constraints) {
    const forced = window.__talvoroMicChosen === true ? String(window.__talvoroMicId == null ? '' : window.__talvoroMicId) : '';
    return getUserMediaForced(constraints, forced);
  };
}
