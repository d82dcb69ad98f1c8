// Talvoro integration script. The shell runs it at document creation in every frame of the main
// webview; it acts only in room documents: microphone forcing and switching, the native screen
// share with its own picker, and the camera and share-button intercepts.
(function () {
  'use strict';

  // The shell serves its own pages at talvoro://talvoro/…; this host name is how we recognise them.
  const SHELL_HOST = 'talvoro';

  const CAPTURE_URL = 'ws://127.0.0.1:18772/';
  const LIST_TIMEOUT_MS = 6000;
  const CANVAS_WIDTH = 1280;
  const CANVAS_HEIGHT = 720;
  const CANVAS_FPS = 60;
  const VIDEO_HINT = 'motion';
  // The audio path (capture, queue, script processor) lags ~150-180 ms; hold pictures back to match.
  const VIDEO_DELAY_MS = 160;
  const WAKE_TOLERANCE_MS = 4;
  const QUEUE_LIMIT_ARRIVAL = 12;
  const QUEUE_LIMIT_PAINT = 10;
  // Pictures decoded at the same time. Measured on 2 cores (bench/share-rate): with two or three
  // the page's main thread fell behind the socket, which then queued up to a second of pictures.
  const DECODES_AT_ONCE = 1;
  const REPEAT_STILL_MS = 1000;
  // The longest a start request waits for the engine to say whether it decodes VP8.
  const VP8_CHECK_WAIT_MS = 5;
  const AUDIO_BLOCK_FRAMES = 2048;
  const PLAYED_TRIM = 8192;
  const AUDIO_CAP = 48000 * 2 * 2;
  const AUDIO_RATE = 48000;
  const PICKER_Z = 2147483646;
  const CAMERA_PROBE_MS = 1500;

  const TXT_MIC_OPEN = 'Não deu para abrir o microfone';
  const TXT_MIC_SWITCH = 'Não deu para trocar o microfone. O atual continua.';
  const TXT_LIST = 'Não deu para listar as telas';
  const TXT_SHARE = 'Não deu para compartilhar a tela';
  const TXT_CANCEL = 'Compartilhamento cancelado';
  const TXT_NO_CAMERA = 'Não achei câmera neste PC. O microfone continua ligado.';
  const TXT_HINT = 'Clique na miniatura para escolher. O botão Compartilhar aparece em seguida. ' +
    'Janela ou jogo leva o som daquele programa. Monitor leva o som inteiro do PC. ' +
    'Jogo em tela cheia exclusiva: escolha o monitor.';

  function namedError(message, name) {
    try {
      return new DOMException(message, name);
    } catch (_) {
      const e = new Error(message);
      e.name = name;
      return e;
    }
  }

  const isRoomFn = (name) => typeof window[name] === 'function';

  // The room page is someone else's code: call it only when present, never let it break us.
  function callRoom(name, ...args) {
    try {
      if (isRoomFn(name)) return window[name](...args);
    } catch (_) { /* ignored */ }
    return undefined;
  }

  function stopTracks(stream) {
    try {
      stream.getTracks().forEach((t) => { try { t.stop(); } catch (_) { /* ignored */ } });
    } catch (_) { /* ignored */ }
  }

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

  function roomFrameWindow() {
    const el = document.getElementById('talvoro-room-frame');
    return (el && el.contentWindow) || null;
  }

  function install() {
    const loc = window.location;
    if (!loc || !loc.hostname || loc.hostname === SHELL_HOST) return;
    const md = navigator.mediaDevices;
    if (!md || md.__talvoro) return;
    md.__talvoro = true;

    const origEnum = typeof md.enumerateDevices === 'function' ? md.enumerateDevices.bind(md) : null;
    const origGetUserMedia = typeof md.getUserMedia === 'function' ? md.getUserMedia.bind(md) : null;
    if (!origEnum || !origGetUserMedia) return;

    window.__talvoroMicChosen = false;
    window.__talvoroMicId = '';
    window.__talvoroMicStrict = false;

    const safeEnum = () => {
      try {
        return Promise.resolve(origEnum());
      } catch (e) {
        return Promise.reject(e);
      }
    };
    const safeGetUserMedia = (c) => {
      try {
        return Promise.resolve(origGetUserMedia(c));
      } catch (e) {
        return Promise.reject(e);
      }
    };

    // No time limit here: a former limit answered an empty list on slow PCs and hid every microphone.
    md.enumerateDevices = function enumerateDevices() {
      return safeEnum().catch(() => []);
    };

    // ---- share audio context -------------------------------------------------------------

    let shareCtx = null;
    let liveShare = null;

    // A new context plays on the communications output, silent when that headset is unplugged.
    function sinkToDefault(ctx) {
      try {
        if (!ctx || typeof ctx.setSinkId !== 'function') return;
        const fallback = () => {
          try {
            Promise.resolve(ctx.setSinkId('')).catch(() => { /* ignored */ });
          } catch (_) { /* ignored */ }
        };
        let first;
        try {
          first = Promise.resolve(ctx.setSinkId('default'));
        } catch (_) {
          fallback();
          return;
        }
        first.catch(fallback);
      } catch (_) { /* ignored */ }
    }

    function ensureShareCtx() {
      const Ctor = window.AudioContext || window.webkitAudioContext;
      if (!Ctor) return null;
      if (shareCtx && shareCtx.state === 'closed') shareCtx = null;
      if (!shareCtx) {
        try {
          shareCtx = new Ctor({ sampleRate: AUDIO_RATE });
        } catch (_) {
          try {
            shareCtx = new Ctor();
          } catch (_e) {
            return null;
          }
        }
        sinkToDefault(shareCtx);
      }
      try {
        Promise.resolve(shareCtx.resume()).catch(() => { /* ignored */ });
      } catch (_) { /* ignored */ }
      sinkToDefault(shareCtx);
      return shareCtx;
    }

    // Never create a context here: doing so on a click moved the page's own sound to the
    // communications output.
    document.addEventListener('pointerdown', () => {
      if (!shareCtx || shareCtx.state === 'closed') return;
      try {
        Promise.resolve(shareCtx.resume()).catch(() => { /* ignored */ });
      } catch (_) { /* ignored */ }
      sinkToDefault(shareCtx);
    }, true);

    // ---- microphone ----------------------------------------------------------------------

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

    window.addEventListener('message', (e) => {
      const data = (e && e.data) || {};
      const t = data.t;
      if (t === 'talvoro-mics') {
        const inner = roomFrameWindow();
        if (!inner || e.source !== inner) return;
        try {
          window.parent.postMessage({
            t: 'talvoro-mics',
            devices: Array.isArray(data.devices) ? data.devices : [],
          }, '*');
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
    });

    md.getUserMedia = function getUserMedia(constraints) {
      const forced = window.__talvoroMicChosen === true ? String(window.__talvoroMicId == null ? '' : window.__talvoroMicId) : '';
      return getUserMediaForced(constraints, forced);
    };

    // ---- share client --------------------------------------------------------------------

    const cancelError = () => namedError(TXT_CANCEL, 'NotAllowedError');
    const thumbHandlers = new WeakMap();

    function askList() {
      checkVp8();
      return new Promise((resolve, reject) => {
        const fail = () => reject(namedError(TXT_LIST, 'AbortError'));
        let ws;
        try {
          ws = new WebSocket(CAPTURE_URL);
        } catch (_) {
          fail();
          return;
        }
        let settled = false;
        const timer = setTimeout(() => {
          if (settled) return;
          settled = true;
          try { ws.close(); } catch (_) { /* ignored */ }
          fail();
        }, LIST_TIMEOUT_MS);
        ws.addEventListener('open', () => {
          try { ws.send(JSON.stringify({ op: 'list' })); } catch (_) { /* the timer ends it */ }
        });
        ws.addEventListener('message', (ev) => {
          if (typeof ev.data !== 'string') return;
          let m;
          try {
            m = JSON.parse(ev.data);
          } catch (_) {
            return;
          }
          if (!m || typeof m !== 'object') return;
          if (m.op === 'thumb') {
            const h = thumbHandlers.get(ws);
            if (h) h(m);
            return;
          }
          if (settled || (m.windows == null && m.monitors == null)) return;
          settled = true;
          clearTimeout(timer);
          resolve({ data: m, ws });
        });
        ws.addEventListener('error', () => {
          if (settled) return;
          settled = true;
          clearTimeout(timer);
          fail();
        });
      });
    }

    function base64Bytes(text) {
      const bin = atob(text);
      const out = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
      return out;
    }

    function showPicker(pack) {
      return new Promise((resolve, reject) => {
        const list = (pack && pack.data) || pack || {};
        const ws = (pack && pack.ws) || null;
        // From a same-origin frame inside the room page, cover the whole room page.
        let doc = document;
        try {
          const pd = window.parent && window.parent.document;
          if (pd && pd.body) doc = pd;
        } catch (_) { /* another origin: draw in our own document */ }

        const el = (tag, css, text) => {
          const node = doc.createElement(tag);
          if (css) node.style.cssText = css;
          if (text != null) node.textContent = text;
          return node;
        };

        const layer = el('div', 'position:fixed;inset:0;z-index:' + PICKER_Z + ';background:rgba(0,0,0,.72);' +
          'display:flex;align-items:center;justify-content:center;font:14px/1.35 system-ui,sans-serif;color:#fff');
        const card = el('div', 'width:min(920px,94vw);max-height:min(720px,88vh);display:flex;flex-direction:column;' +
          'overflow:hidden;background:#33363d;border:1px solid #dc2626;border-radius:10px;padding:16px');
        const head = el('div', 'display:flex;align-items:center;justify-content:space-between;gap:12px;flex:0 0 auto');
        head.appendChild(el('div', 'font-size:16px', 'Compartilhar'));
        const closeBtn = el('button', 'width:32px;height:32px;border:none;border-radius:6px;background:transparent;' +
          'color:#fff;font-size:22px;line-height:1;cursor:pointer', '×');
        closeBtn.type = 'button';
        closeBtn.setAttribute('aria-label', 'Fechar');
        head.appendChild(closeBtn);
        card.appendChild(head);
        card.appendChild(el('p', 'margin:8px 0 0;color:#d0d0d0;flex:0 0 auto', TXT_HINT));
        const scroll = el('div', 'overflow:auto;flex:1;min-height:0;margin-top:8px');
        card.appendChild(scroll);

        const tiles = [];
        const previews = new Map();
        let selection = null;
        let shareBtn = null;

        const group = (title, entries, kind, nameKey, fallbackName) => {
          scroll.appendChild(el('div', 'margin:12px 0 8px;color:#dc2626;font-weight:600', title));
          const grid = el('div', 'display:grid;grid-template-columns:repeat(auto-fill, minmax(180px, 1fr));gap:10px');
          scroll.appendChild(grid);
          if (!Array.isArray(entries) || !entries.length) {
            grid.appendChild(el('div', 'opacity:0.7', 'Nada nesta lista.'));
            return;
          }
          entries.forEach((entry) => {
            const id = String(entry && entry.id);
            const tile = el('button', 'display:flex;flex-direction:column;gap:6px;padding:6px;border-radius:8px;' +
              'border:2px solid #6b7078;background:#2b2d31;color:#fff;cursor:pointer;text-align:left');
            tile.type = 'button';
            tile.dataset.pick = '1';
            const preview = el('canvas', 'width:100%;height:104px;background:#111;border-radius:4px');
            preview.width = 320;
            preview.height = 180;
            const label = (entry && entry[nameKey]) ? String(entry[nameKey]) : fallbackName;
            tile.appendChild(preview);
            tile.appendChild(el('div', 'font-size:12px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis', label));
            previews.set(kind + ':' + id, preview);
            tile.addEventListener('click', () => {
              selection = { kind, id };
              tiles.forEach((other) => { other.style.borderColor = '#6b7078'; });
              tile.style.borderColor = '#dc2626';
              shareBtn.style.display = '';
            });
            tiles.push(tile);
            grid.appendChild(tile);
          });
        };
        group('Monitores', list.monitors, 'monitor', 'name', 'Monitor');
        group('Janelas e jogos', list.windows, 'window', 'title', 'Janela');

        const actions = el('div', 'display:flex;gap:8px;margin-top:14px;flex:0 0 auto');
        const actionCss = 'padding:8px 12px;border-radius:6px;color:#fff;cursor:pointer;';
        shareBtn = el('button', actionCss + 'border:1px solid #dc2626;background:#dc2626', 'Compartilhar');
        shareBtn.type = 'button';
        shareBtn.style.display = 'none';
        const cancelBtn = el('button', actionCss + 'border:1px solid #6b7078;background:#2b2d31', 'Cancelar');
        cancelBtn.type = 'button';
        actions.appendChild(shareBtn);
        actions.appendChild(cancelBtn);
        card.appendChild(actions);
        layer.appendChild(card);

        if (ws) {
          thumbHandlers.set(ws, (m) => {
            const preview = previews.get((m.kind == null ? '' : String(m.kind)) + ':' + String(m.id));
            if (!preview || !m.image) return;
            let bytes;
            try {
              bytes = base64Bytes(String(m.image));
            } catch (_) {
              return;
            }
            createImageBitmap(new Blob([bytes], { type: 'image/jpeg' })).then((bmp) => {
              preview.width = bmp.width;
              preview.height = bmp.height;
              preview.getContext('2d').drawImage(bmp, 0, 0);
              try { bmp.close(); } catch (_) { /* ignored */ }
            }).catch(() => { /* the tile stays dark */ });
          });
        }

        let settled = false;
        const finish = (ok, value) => {
          if (settled) return;
          settled = true;
          if (ws) {
            thumbHandlers.delete(ws);
            try { ws.close(); } catch (_) { /* ignored */ }
          }
          layer.remove();
          if (ok) resolve(value);
          else reject(value);
        };
        shareBtn.addEventListener('click', () => {
          if (selection) finish(true, selection);
        });
        cancelBtn.addEventListener('click', () => finish(false, cancelError()));
        closeBtn.addEventListener('click', () => finish(false, cancelError()));
        layer.addEventListener('click', (e) => {
          if (e.target === layer) finish(false, cancelError());
        });

        (doc.body || doc.documentElement).appendChild(layer);
      });
    }

    // ---- VP8: asked for where the engine decodes it --------------------------------------------

    // Kept at install: the room page's code may replace the globals later.
    const Vp8Decoder = typeof VideoDecoder === 'function' && typeof EncodedVideoChunk === 'function' ? VideoDecoder : null;
    const Vp8Chunk = Vp8Decoder ? EncodedVideoChunk : null;
    const VP8_CONFIG = { codec: 'vp8', optimizeForLatency: true };
    let vp8Check = null;
    let vp8Known = null;

    // Asked once, when the picker opens, and kept for the page's life.
    function checkVp8() {
      if (vp8Check) return vp8Check;
      vp8Check = Promise.resolve().then(() => {
        if (!Vp8Decoder || typeof Vp8Decoder.isConfigSupported !== 'function') return false;
        return Vp8Decoder.isConfigSupported(VP8_CONFIG).then((r) => !!(r && r.supported));
      }).catch(() => false).then((ok) => {
        vp8Known = ok;
        return ok;
      });
      return vp8Check;
    }

    // An engine slow to answer gets JPEG for this share rather than a later start.
    function vp8Wanted() {
      if (vp8Known !== null) return Promise.resolve(vp8Known);
      return new Promise((resolve) => {
        const timer = setTimeout(() => resolve(false), VP8_CHECK_WAIT_MS);
        checkVp8().then((ok) => {
          clearTimeout(timer);
          resolve(ok);
        });
      });
    }

    function openShare(choice) {
      return new Promise((resolve, reject) => {
        let ws;
        try {
          ws = new WebSocket(CAPTURE_URL);
          ws.binaryType = 'arraybuffer';
        } catch (_) {
          reject(namedError(TXT_SHARE, 'AbortError'));
          return;
        }
        let replied = false;
        let session = null;
        ws.addEventListener('open', () => {
          vp8Wanted().then((vp8) => {
            const request = { op: 'start', kind: choice.kind, id: choice.id };
            if (vp8) request.video = 'vp8';
            try {
              ws.send(JSON.stringify(request));
            } catch (_) { /* the close that follows ends it */ }
          });
        });
        ws.addEventListener('message', (ev) => {
          if (typeof ev.data === 'string') {
            if (replied) return;
            replied = true;
            let reply = null;
            try {
              reply = JSON.parse(ev.data);
            } catch (_) { /* treated as a refusal */ }
            if (!reply || reply.ok !== true) {
              try { ws.close(); } catch (_) { /* ignored */ }
              const text = reply && reply.error ? String(reply.error) : TXT_SHARE;
              reject(namedError(text, 'AbortError'));
              return;
            }
            session = { ws, audio: reply.audio === true, onFrame: null };
            resolve(session);
            return;
          }
          if (session && typeof session.onFrame === 'function') session.onFrame(ev.data);
        });
        const early = () => {
          if (replied) return;
          replied = true;
          reject(namedError(TXT_SHARE, 'AbortError'));
        };
        ws.addEventListener('error', early);
        ws.addEventListener('close', early);
      });
    }

    function closeSession(session) {
      try { session.ws.close(); } catch (_) { /* ignored */ }
    }

    // ---- pictures: decoded as they arrive, shown at their due time ---------------------------

    // Decoders of one picture, fastest first: WebCodecs' ImageDecoder (about three times faster
    // than createImageBitmap here for our 1080p JPEGs, and its frames go to the track unconverted),
    // else the bitmap decoder. Each resolves with
    // { source, width, height, close }.
    function decodeWithImageDecoder(bytes) {
      const dec = new ImageDecoder({ data: bytes, type: 'image/jpeg' });
      return dec.decode().then((r) => {
        try { dec.close(); } catch (_) { /* ignored */ }
        const frame = r.image;
        return { source: frame, width: frame.displayWidth, height: frame.displayHeight, close: () => frame.close() };
      }, (e) => {
        try { dec.close(); } catch (_) { /* ignored */ }
        throw e;
      });
    }

    function decodeWithBitmap(bytes) {
      return createImageBitmap(new Blob([bytes], { type: 'image/jpeg' })).then((bmp) => (
        { source: bmp, width: bmp.width, height: bmp.height, close: () => bmp.close() }));
    }

    // Off for the page's life once ImageDecoder turns JPEG down (an engine built without it).
    let imageDecoderUsable = typeof ImageDecoder === 'function';

    function decodePicture(bytes) {
      const bitmap = () => {
        try {
          return decodeWithBitmap(bytes);
        } catch (e) {
          return Promise.reject(e);
        }
      };
      if (!imageDecoderUsable) return bitmap();
      let decoding;
      try {
        decoding = decodeWithImageDecoder(bytes);
      } catch (_) {
        imageDecoderUsable = false;
        return bitmap();
      }
      return decoding.catch((e) => {
        if (!e || e.name !== 'NotSupportedError') throw e;
        imageDecoderUsable = false;
        return bitmap();
      });
    }

    function dropPicture(entry) {
      entry.dropped = true;
      if (entry.picture) {
        try { entry.picture.close(); } catch (_) { /* ignored */ }
        entry.picture = null;
      }
    }

    // Starts decodes while fewer than DECODES_AT_ONCE run: with a delay the oldest waiting picture
    // first (all of them are shown), without one only the newest waiting one.
    function startDecodes(holder) {
      while (holder.decoding < DECODES_AT_ONCE) {
        let entry = null;
        if (holder.delay) {
          entry = holder.videoQueue.find((e) => e.state === 'waiting') || null;
        } else {
          entry = holder.waiting;
          holder.waiting = null;
        }
        if (!entry) return;
        decodeEntry(holder, entry);
      }
    }

    function decodeEntry(holder, entry) {
      entry.state = 'decoding';
      holder.decoding++;
      const generation = holder.generation;
      decodePicture(entry.bytes).then((picture) => {
        entry.picture = picture;
        entry.state = 'ready';
      }, () => {
        entry.state = 'failed';
      }).then(() => {
        entry.bytes = null;
        if (generation !== holder.generation) {
          dropPicture(entry);
          return;
        }
        holder.decoding--;
        settle(holder, entry);
        startDecodes(holder);
        pump(holder);
      });
    }

    // Without a delay: a decoded picture is shown at once unless a newer one is already showing.
    function showNewest(holder, entry) {
      if (entry.state !== 'ready' || entry.seq < holder.shownSeq) {
        dropPicture(entry);
        return;
      }
      holder.shownSeq = entry.seq;
      show(holder, entry);
    }

    function show(holder, entry) {
      const picture = entry.picture;
      entry.picture = null;
      if (!picture || holder.ended) {
        if (picture) picture.close();
        return;
      }
      try {
        holder.output.put(picture);
      } catch (_) { /* a picture the output refuses is skipped */ }
    }

    function pump(holder) {
      const queue = holder.videoQueue;
      if (holder.painting || !queue.length) return;
      const wait = holder.delay - (performance.now() - queue[0].t);
      if (wait > WAKE_TOLERANCE_MS) {
        if (holder.timer) clearTimeout(holder.timer);
        holder.timer = setTimeout(() => {
          holder.timer = null;
          pump(holder);
        }, wait);
        return;
      }
      const entry = queue.shift();
      while (queue.length > QUEUE_LIMIT_PAINT) dropPicture(queue.shift());
      if (entry.state === 'ready') {
        show(holder, entry);
      } else if (entry.state === 'failed') {
        dropPicture(entry);
      } else {
        // Due but not decoded yet: shown as soon as it is, before anything younger.
        holder.painting = entry;
        if (entry.state === 'waiting') decodeEntry(holder, entry);
        return;
      }
      pump(holder);
    }

    // ---- VP8 frames: every one goes through the share's decoder, since later frames build on it;
    // a decoded frame then takes the way of a decoded JPEG picture (queue, delay, output).

    function newVp8Decoder(holder) {
      const state = { decoder: null, entries: new Map(), lastStamp: -1 };
      try {
        state.decoder = new Vp8Decoder({
          output: (frame) => vp8Output(holder, state, frame),
          error: () => vp8Failed(holder, state),
        });
        state.decoder.configure(VP8_CONFIG);
      } catch (_) {
        if (state.decoder) closeVp8(state);
        return null;
      }
      return state;
    }

    function closeVp8(state) {
      try {
        if (state.decoder.state !== 'closed') state.decoder.close();
      } catch (_) { /* ignored */ }
      state.entries.clear();
    }

    function vp8Output(holder, state, frame) {
      const entry = holder.vp8 === state ? state.entries.get(frame.timestamp) : null;
      if (!entry) {
        frame.close();
        return;
      }
      // Frames leave in the order they went in: an older one still listed never will.
      for (const [stamp, older] of state.entries) {
        if (stamp >= frame.timestamp) break;
        state.entries.delete(stamp);
        vp8Done(holder, older, null);
      }
      state.entries.delete(frame.timestamp);
      vp8Done(holder, entry, { source: frame, width: frame.displayWidth, height: frame.displayHeight, close: () => frame.close() });
    }

    // A decoder that failed is gone; the frames it held are skipped, and so is every delta up to
    // the next key frame, which gets a new decoder.
    function vp8Failed(holder, state) {
      if (holder.vp8 !== state) return;
      holder.vp8 = null;
      const lost = Array.from(state.entries.values());
      closeVp8(state);
      lost.forEach((entry) => vp8Done(holder, entry, null));
    }

    // A picture whose decode ended (JPEG or VP8): dropped if the queue let it go, shown at once
    // without a video delay, or shown now if the pump is waiting on it.
    function settle(holder, entry) {
      if (entry.dropped) dropPicture(entry);
      else if (!holder.delay) showNewest(holder, entry);
      else if (holder.painting === entry) {
        holder.painting = null;
        show(holder, entry);
      }
    }

    function vp8Done(holder, entry, picture) {
      entry.picture = picture;
      entry.state = picture ? 'ready' : 'failed';
      settle(holder, entry);
      pump(holder);
    }

    function onVp8Frame(holder, frame) {
      if (!Vp8Decoder || !frame.length || holder.ended) return;
      const key = (frame[0] & 1) === 0;
      if (!holder.vp8) {
        if (!key) return;
        holder.vp8 = newVp8Decoder(holder);
        if (!holder.vp8) return;
      }
      const state = holder.vp8;
      const entry = { t: performance.now(), bytes: null, seq: ++holder.seq, state: 'decoding', picture: null, dropped: false };
      // The arrival time names the frame; frames arriving in the same microsecond still need names of their own.
      const stamp = Math.max(Math.round(entry.t * 1000), state.lastStamp + 1);
      state.lastStamp = stamp;
      state.entries.set(stamp, entry);
      try {
        state.decoder.decode(new Vp8Chunk({ type: key ? 'key' : 'delta', timestamp: stamp, data: frame }));
      } catch (_) {
        // A frame the decoder turns down leaves it without the reference the next ones need.
        vp8Failed(holder, state);
        return;
      }
      if (!holder.delay) return;
      // A frame dropped from the queue is still decoded (the next ones need it), just not shown.
      holder.videoQueue.push(entry);
      while (holder.videoQueue.length > QUEUE_LIMIT_ARRIVAL) dropPicture(holder.videoQueue.shift());
      pump(holder);
    }

    // Forgets every picture on its way (retarget and stop); decodes under way are dropped as they end.
    function clearPictures(holder) {
      if (holder.vp8) {
        closeVp8(holder.vp8);
        holder.vp8 = null;
      }
      holder.generation++;
      holder.decoding = 0;
      holder.painting = null;
      holder.videoQueue.splice(0).forEach(dropPicture);
      if (holder.waiting) dropPicture(holder.waiting);
      holder.waiting = null;
      if (holder.timer) {
        clearTimeout(holder.timer);
        holder.timer = null;
      }
    }

    // Where pictures go. With a track generator (Chromium 94 and later) each decoded picture becomes
    // one video frame of the track; elsewhere it is drawn on a canvas whose capture stream is the
    // track, and the canvas takes each picture's size.
    function makeVideoOutput() {
      if (typeof MediaStreamTrackGenerator === 'function' && typeof VideoFrame === 'function') {
        try {
          const track = new MediaStreamTrackGenerator({ kind: 'video' });
          const writer = track.writable.getWriter();
          const stamp = () => Math.round(performance.now() * 1000);
          // A generator, unlike a canvas capture, never repeats a picture by itself: a viewer that
          // joins while the source stands still would see nothing until it changes.
          let last = null;
          let refresh = null;
          const send = (frame) => writer.write(frame).catch(() => { /* the track has ended */ });
          const arm = () => {
            if (refresh) clearTimeout(refresh);
            refresh = setTimeout(() => {
              refresh = null;
              if (!last) return;
              send(new VideoFrame(last, { timestamp: stamp() }));
              arm();
            }, REPEAT_STILL_MS);
          };
          return {
            track,
            put(picture) {
              let frame;
              try {
                // Our own timestamps: decoded stills all carry 0, and the encoder wants them rising.
                frame = new VideoFrame(picture.source, { timestamp: stamp() });
              } finally {
                picture.close();
              }
              if (last) last.close();
              last = frame.clone();
              send(frame);
              arm();
            },
            close() {
              if (refresh) clearTimeout(refresh);
              refresh = null;
              if (last) last.close();
              last = null;
              writer.close().catch(() => { /* already closed */ });
            },
          };
        } catch (_) { /* the canvas below */ }
      }
      const canvas = document.createElement('canvas');
      canvas.width = CANVAS_WIDTH;
      canvas.height = CANVAS_HEIGHT;
      const ctx2d = canvas.getContext('2d');
      return {
        track: canvas.captureStream(CANVAS_FPS).getVideoTracks()[0],
        put(picture) {
          try {
            if (canvas.width !== picture.width) canvas.width = picture.width;
            if (canvas.height !== picture.height) canvas.height = picture.height;
            ctx2d.drawImage(picture.source, 0, 0);
          } finally {
            picture.close();
          }
        },
        close() {},
      };
    }

    function onShareMessage(holder, data) {
      const session = holder.session;
      if (!data || !data.byteLength) return;
      const bytes = new Uint8Array(data);
      const tag = bytes[0];
      if (tag === 1) {
        const entry = { t: performance.now(), bytes: bytes.slice(1), seq: ++holder.seq, state: 'waiting', picture: null, dropped: false };
        if (!holder.delay) {
          // Without audio to wait for, the newest picture wins: one waits for a free decoder at most.
          if (holder.waiting) dropPicture(holder.waiting);
          holder.waiting = entry;
          startDecodes(holder);
          return;
        }
        holder.videoQueue.push(entry);
        while (holder.videoQueue.length > QUEUE_LIMIT_ARRIVAL) dropPicture(holder.videoQueue.shift());
        startDecodes(holder);
        pump(holder);
      } else if (tag === 3) {
        onVp8Frame(holder, bytes.subarray(1));
      } else if (tag === 2) {
        if (!session || !session.audio) return;
        const count = (bytes.length - 1) >> 2;
        const view = new DataView(bytes.buffer, bytes.byteOffset + 1, count * 4);
        const samples = holder.pipe.samples;
        for (let i = 0; i < count; i++) samples.push(view.getFloat32(i * 4, true));
        if (samples.length > AUDIO_CAP) {
          const surplus = samples.length - AUDIO_CAP;
          samples.splice(0, surplus);
          holder.pipe.pos = Math.max(0, holder.pipe.pos - surplus);
        }
      }
    }

    function mediaFromShare(session) {
      return Promise.resolve().then(() => {
        const output = makeVideoOutput();
        const videoTrack = output.track;
        try { videoTrack.contentHint = VIDEO_HINT; } catch (_) { /* ignored */ }
        const delay = session.audio ? VIDEO_DELAY_MS : 0;
        const actx = session.audio ? ensureShareCtx() : null;
        const resumed = actx ? Promise.resolve(actx.resume()) : Promise.resolve();
        return resumed.then(() => {
          const holder = {
            session,
            stream: null,
            pipe: { samples: [], pos: 0 },
            videoQueue: [],
            onFrame: null,
            output,
            delay,
            seq: 0,
            shownSeq: 0,
            waiting: null,
            decoding: 0,
            generation: 0,
            painting: null,
            vp8: null,
            ended: false,
            timer: null,
            graph: null,
          };
          const tracks = [videoTrack];
          if (actx && session.audio) {
            const dest = actx.createMediaStreamDestination();
            const proc = actx.createScriptProcessor(AUDIO_BLOCK_FRAMES, 1, 2);
            // The constant source keeps the processor running; the silent gain ties it to the output
            // device clock without anything being heard here.
            const keepAlive = actx.createConstantSource();
            keepAlive.offset.value = 0;
            keepAlive.connect(proc);
            keepAlive.start();
            const mute = actx.createGain();
            mute.gain.value = 0;
            proc.connect(dest);
            proc.connect(mute);
            mute.connect(actx.destination);
            proc.onaudioprocess = (ev) => {
              const left = ev.outputBuffer.getChannelData(0);
              const right = ev.outputBuffer.getChannelData(1);
              const pipe = holder.pipe;
              const samples = pipe.samples;
              let pos = pipe.pos;
              for (let i = 0; i < left.length; i++) {
                left[i] = pos < samples.length ? samples[pos++] : 0;
                right[i] = pos < samples.length ? samples[pos++] : 0;
              }
              pipe.pos = pos;
              if (pos > PLAYED_TRIM) {
                samples.splice(0, pos);
                pipe.pos = 0;
              }
            };
            holder.graph = { proc, keepAlive, mute };
            dest.stream.getAudioTracks().forEach((t) => tracks.push(t));
          }
          const stream = new MediaStream(tracks);
          holder.stream = stream;
          holder.onFrame = (data) => onShareMessage(holder, data);
          session.onFrame = holder.onFrame;
          liveShare = holder;

          const cleanup = () => {
            clearPictures(holder);
            if (!holder.ended) {
              holder.ended = true;
              output.close();
            }
            if (liveShare === holder) liveShare = null;
            if (holder.session) closeSession(holder.session);
            // An abandoned processor would keep running for the life of the page.
            if (holder.graph) {
              const g = holder.graph;
              holder.graph = null;
              try { g.keepAlive.stop(); } catch (_) { /* ignored */ }
              try { g.proc.disconnect(); } catch (_) { /* ignored */ }
              try { g.mute.disconnect(); } catch (_) { /* ignored */ }
            }
          };
          videoTrack.addEventListener('ended', cleanup);
          const ownStop = videoTrack.stop;
          videoTrack.stop = function stop() {
            cleanup();
            return ownStop.apply(this, arguments);
          };
          return stream;
        });
      });
    }

    function shareIsLive() {
      if (!liveShare || !liveShare.stream) return false;
      const track = liveShare.stream.getVideoTracks()[0];
      return !!track && track.readyState === 'live';
    }

    // Streams retargetShare had to build because no share was live by then: nobody holds them.
    const orphanStreams = new WeakSet();

    function retargetShare(choice) {
      return openShare(choice).then((session) => {
        const holder = liveShare;
        if (!holder) {
          return mediaFromShare(session).then((stream) => {
            orphanStreams.add(stream);
            return stream;
          }, (err) => {
            // Without a stream nobody would ever stop this session; the server would keep capturing.
            closeSession(session);
            throw err;
          });
        }
        const old = holder.session;
        if (old) old.onFrame = () => {};
        holder.pipe.samples.length = 0;
        holder.pipe.pos = 0;
        clearPictures(holder);
        holder.session = session;
        session.onFrame = holder.onFrame;
        if (old && old.ws !== session.ws) closeSession(old);
        return holder.stream;
      });
    }

    // ---- camera and share-button intercepts ----------------------------------------------

    let cameraBusy = false;

    function cameraIsOn() {
      try {
        if (!isRoomFn('findUpMedia')) return false;
        const rec = window.findUpMedia('camera');
        const stream = rec && rec.stream;
        if (!stream) return false;
        return stream.getVideoTracks().some((t) => t.readyState === 'live' && t.enabled);
      } catch (_) {
        return false;
      }
    }

    const insideOf = (target, id) =>
      !!target && typeof target.closest === 'function' && !!target.closest('#' + id);

    function swallow(e) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }

    document.addEventListener('click', (e) => {
      if (!insideOf(e.target, 'camerabutton')) return;
      if (cameraIsOn()) return;
      swallow(e);
      if (cameraBusy) return;
      cameraBusy = true;
      let settled = false;
      const warn = () => callRoom('displayWarning', TXT_NO_CAMERA);
      const timer = setTimeout(() => {
        if (settled) return;
        settled = true;
        cameraBusy = false;
        warn();
      }, CAMERA_PROBE_MS);
      // The kept getUserMedia: the microphone forcing must not touch a camera probe.
      safeGetUserMedia({ audio: false, video: true }).then((probe) => {
        stopTracks(probe);
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        cameraBusy = false;
        if (!isRoomFn('addLocalMedia')) return;
        const rec = callRoom('findUpMedia', 'camera');
        if (rec && rec.localId != null) callRoom('addLocalMedia', rec.localId);
        else callRoom('addLocalMedia');
      }, () => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        cameraBusy = false;
        warn();
      });
    }, true);

    document.addEventListener('click', (e) => {
      if (!insideOf(e.target, 'sharebutton')) return;
      if (!shareIsLive()) return;
      swallow(e);
      askList().then(showPicker).then(retargetShare).then((stream) => {
        // Only a stream built because the share ended meanwhile; a share that became live
        // meanwhile was moved and its stream belongs to the room.
        if (stream && orphanStreams.has(stream)) stopTracks(stream);
      }).catch(() => { /* the live share keeps its source */ });
    }, true);

    md.getDisplayMedia = function getDisplayMedia() {
      let session = null;
      return askList()
        .then(showPicker)
        .then(openShare)
        .then((s) => {
          session = s;
          return mediaFromShare(s);
        })
        .catch((err) => {
          // A session that never reached a stream would stream to nobody.
          if (session) closeSession(session);
          const name = err && err.name;
          if (name === 'NotAllowedError' || name === 'AbortError') throw err;
          throw namedError((err && err.message) || TXT_SHARE, 'AbortError');
        });
    };
  }

  try {
    install();
  } catch (_) { /* whatever was installed before the failure stays */ }
})();
