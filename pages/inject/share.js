// The share client: getDisplayMedia answered with the capture server's pictures and sound (the
// shell's picker chooses, ask.js; the start connection with its ticket here), a running
// share moved to another source, and the audio graph that plays the share's sound into its
// stream.

const CAPTURE_URL = 'ws://127.0.0.1:18772/';
const AUDIO_BLOCK_FRAMES = 2048;
const AUDIO_RATE = 48000;
const TXT_SHARE = 'Não deu para compartilhar a tela';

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
      videoWanted().then((video) => {
        const request = { op: 'start', kind: choice.kind, id: choice.id, ticket: choice.ticket };
        if (video) request.video = video;
        request.adapt = true;
        try {
          ws.send(JSON.stringify(request));
        } catch (_) { /* the close that follows ends it */ }
      });
    });
    ws.addEventListener('message', (ev) => {
      if (typeof ev.data === 'string') {
        if (replied) {
          onSessionText(session, ev.data);
          return;
        }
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
        // Pictures only from the server the shell's key vouches for, never from a program
        // that took the port.
        if (reply.proof !== choice.proof) {
          try { ws.close(); } catch (_) { /* ignored */ }
          reject(namedError(TXT_SHARE, 'AbortError'));
          return;
        }
        session = { ws, audio: reply.audio === true, onFrame: null, onActivity: null };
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

// Texts after the start reply: the server's activity reports.
function onSessionText(session, text) {
  if (!session || typeof session.onActivity !== 'function') return;
  let m;
  try {
    m = JSON.parse(text);
  } catch (_) {
    return;
  }
  if (m && m.op === 'activity') session.onActivity(m);
}

function closeSession(session) {
  try { session.ws.close(); } catch (_) { /* ignored */ }
}

function mediaFromShare(session) {
  return Promise.resolve().then(() => {
    const output = makeVideoOutput();
    const videoTrack = output.track;
    const holder = {
      session,
      stream: null,
      pipe: { samples: [], pos: 0 },
      videoQueue: [],
      onFrame: null,
      output,
      delay: session.audio ? VIDEO_DELAY_MS : 0,
      seq: 0,
      shownSeq: 0,
      shownAny: false,
      waiting: null,
      decoding: 0,
      generation: 0,
      painting: null,
      vp8: null,
      ended: false,
      timer: null,
      graph: null,
    };
    // Pictures are taken from the start reply on: the first one (a key frame the later ones
    // build on) may well arrive while the audio context is still being made.
    holder.onFrame = (data) => onShareMessage(holder, data);
    session.onFrame = holder.onFrame;
    const actx = session.audio ? ensureShareCtx() : null;
    const resumed = actx ? Promise.resolve(actx.resume()) : Promise.resolve();
    return resumed.then(() => {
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
          // The block leaves the processor at its playback time, ahead of the context's clock.
          const startsAt = performance.now() + (ev.playbackTime - actx.currentTime) * 1000;
          playSound(holder, ev.outputBuffer.getChannelData(0), ev.outputBuffer.getChannelData(1), startsAt);
        };
        holder.graph = { proc, keepAlive, mute };
        dest.stream.getAudioTracks().forEach((t) => tracks.push(t));
      }
      const stream = new MediaStream(tracks);
      holder.stream = stream;
      startAdapting(holder, videoTrack);
      session.onActivity = holder.onActivity;
      liveShare = holder;

      const cleanup = () => {
        stopAdapting(holder);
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
    }, (err) => {
      // No stream: the pictures taken so far go with the track nobody will get.
      session.onFrame = null;
      clearPictures(holder);
      holder.ended = true;
      output.close();
      throw err;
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
    if (old) {
      old.onFrame = () => {};
      old.onActivity = null;
    }
    clearSound(holder);
    clearPictures(holder);
    holder.session = session;
    session.onFrame = holder.onFrame;
    adaptToSession(holder, session);
    if (old && old.ws !== session.ws) closeSession(old);
    return holder.stream;
  });
}

function installShare(md) {
  watchSenders();
  listenForChoices();
  // Never create a context here: doing so on a click moved the page's own sound to the
  // communications output.
  document.addEventListener('pointerdown', () => {
    if (!shareCtx || shareCtx.state === 'closed') return;
    try {
      Promise.resolve(shareCtx.resume()).catch(() => { /* ignored */ });
    } catch (_) { /* ignored */ }
    sinkToDefault(shareCtx);
  }, true);

  md.getDisplayMedia = function getDisplayMedia() {
    let session = null;
    return askShell()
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
