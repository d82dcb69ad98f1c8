// The share's fit to what the room's sender does with its track. Under a bit-rate cap the
// engine keeps either the size or the rate: a still window or a document keeps its size (hint
// "detail", text stays legible), a video or game its rate (hint "motion"). The capture server
// reports each second how many pictures it made and in how many most of the picture changed;
// the hint follows those counts with hysteresis. The sender's own figures tell how many
// pictures a second it really sends; the server is asked for no more than that, with headroom
// so the rate climbs back when bandwidth returns.

const HINT_STILL = 'detail';
const HINT_MOVING = 'motion';
// A report is busy when at least this many mostly-changed pictures came a second, and they
// were at least this share of all pictures made; calm under half of either; between, neither.
// Relative to the pictures made, since a lowered rate or a busy machine makes fewer.
const MOVING_BUSY = 6;
const MOVING_SHARE = 0.6;
const BUSY_REPORTS = 2;
const CALM_REPORTS = 3;

const RATE_POLL_MS = 2000;
const RATE_FLOOR = 5;
// A rate at or above this is no limit (the server's own 60 a second); 0 says so.
const RATE_TOP = 60;
// The sender takes what it is given when it sends at least this share of it.
const SENT_SHARE = 0.85;
const RATE_HEADROOM = 1.25;
const RATE_EXTRA = 3;
const RATE_CLIMB = 1.5;

function newAdaptState() {
  return { hint: HINT_STILL, busy: 0, calm: 0, rate: 0 };
}

// One activity report ({pictures, moving} over `seconds`): the hint to use from now on.
function nextHint(state, report, seconds) {
  const span = seconds > 0 ? seconds : 1;
  const moving = Number(report && report.moving) || 0;
  const pictures = Math.max(Number(report && report.pictures) || 0, moving);
  const perSecond = moving / span;
  const share = pictures ? moving / pictures : 0;
  if (perSecond >= MOVING_BUSY && share >= MOVING_SHARE) {
    state.busy += 1;
    state.calm = 0;
  } else if (perSecond < MOVING_BUSY / 2 || share < MOVING_SHARE / 2) {
    state.calm += 1;
    state.busy = 0;
  } else {
    state.busy = 0;
    state.calm = 0;
  }
  if (state.hint !== HINT_MOVING && state.busy >= BUSY_REPORTS) {
    state.hint = HINT_MOVING;
    // Moving content keeps its rate: the sender takes every picture again.
    state.rate = 0;
  } else if (state.hint === HINT_MOVING && state.calm >= CALM_REPORTS) {
    state.hint = HINT_STILL;
  }
  return state.hint;
}

// The sender's figures, pictures a second: `fed` into its track, `sent` out. The rate to ask
// the server for (0: no limit).
function nextRate(state, fed, sent) {
  // Moving content keeps its rate: the engine makes it fit by the size.
  if (state.hint === HINT_MOVING) return state.rate;
  if (!(fed >= RATE_FLOOR) || !(sent >= 0)) return state.rate;
  let rate = state.rate;
  if (sent >= fed * SENT_SHARE) {
    if (rate) {
      rate = Math.ceil(rate * RATE_CLIMB);
      if (rate >= RATE_TOP) rate = 0;
    }
  } else {
    const want = Math.max(RATE_FLOOR, Math.ceil(sent * RATE_HEADROOM + RATE_EXTRA));
    if (want < RATE_TOP && (!rate || want < rate)) rate = want;
  }
  state.rate = rate;
  return rate;
}

// The room's senders that carry one of our share tracks, found where the room hands a track
// to a peer connection.
const shareTracks = new WeakSet();
const shareSenders = new Set();

function noteSender(track, sender) {
  if (track && sender && shareTracks.has(track)) shareSenders.add(sender);
}

function watchSenders() {
  const Pc = window.RTCPeerConnection;
  if (!Pc || !Pc.prototype) return;
  const proto = Pc.prototype;
  if (typeof proto.addTrack === 'function') {
    const ownAddTrack = proto.addTrack;
    proto.addTrack = function addTrack(track) {
      const sender = ownAddTrack.apply(this, arguments);
      try { noteSender(track, sender); } catch (_) { /* ignored */ }
      return sender;
    };
  }
  if (typeof proto.addTransceiver === 'function') {
    const ownAddTransceiver = proto.addTransceiver;
    proto.addTransceiver = function addTransceiver(trackOrKind) {
      const transceiver = ownAddTransceiver.apply(this, arguments);
      try { noteSender(trackOrKind, transceiver && transceiver.sender); } catch (_) { /* ignored */ }
      return transceiver;
    };
  }
  const Sender = window.RTCRtpSender;
  if (Sender && Sender.prototype && typeof Sender.prototype.replaceTrack === 'function') {
    const ownReplace = Sender.prototype.replaceTrack;
    Sender.prototype.replaceTrack = function replaceTrack(track) {
      try { noteSender(track, this); } catch (_) { /* ignored */ }
      return ownReplace.apply(this, arguments);
    };
  }
}

// The highest rate any sender of `track` sends and what its source gets; null without one.
function senderRates(track) {
  const senders = [];
  for (const s of shareSenders) {
    if (s.track === track) senders.push(s);
    else if (!s.track || s.track.readyState === 'ended') shareSenders.delete(s);
  }
  if (!senders.length) return Promise.resolve(null);
  return Promise.all(senders.map((s) => Promise.resolve(s.getStats()).catch(() => null))).then((reports) => {
    let fed = null;
    let sent = null;
    for (const report of reports) {
      if (!report || typeof report.forEach !== 'function') continue;
      report.forEach((st) => {
        if (st.type === 'media-source' && st.kind === 'video' && typeof st.framesPerSecond === 'number') {
          fed = Math.max(fed || 0, st.framesPerSecond);
        }
        if (st.type === 'outbound-rtp' && st.kind === 'video') sent = Math.max(sent || 0, st.framesPerSecond || 0);
      });
    }
    return fed == null || sent == null ? null : { fed, sent };
  });
}

function sendRate(session, rate) {
  try {
    if (session && session.ws && session.ws.readyState === 1) session.ws.send(JSON.stringify({ op: 'rate', fps: rate }));
  } catch (_) { /* the share's close ends it */ }
}

// Follows the server's reports and the sender's figures for one share's holder.
function startAdapting(holder, track) {
  const state = newAdaptState();
  holder.adapt = state;
  shareTracks.add(track);
  try { track.contentHint = state.hint; } catch (_) { /* ignored */ }
  let lastReport = 0;
  holder.onActivity = (m) => {
    const now = performance.now();
    const seconds = lastReport ? (now - lastReport) / 1000 : 1;
    lastReport = now;
    const before = state.rate;
    const hint = nextHint(state, m, Math.min(Math.max(seconds, 0.5), 2));
    if (track.contentHint !== hint) {
      try { track.contentHint = hint; } catch (_) { /* ignored */ }
    }
    if (state.rate !== before) sendRate(holder.session, state.rate);
  };
  holder.adaptTimer = setInterval(() => {
    if (holder.ended) return;
    senderRates(track).then((r) => {
      if (!r || holder.ended) return;
      const before = state.rate;
      nextRate(state, r.fed, r.sent);
      if (state.rate !== before) sendRate(holder.session, state.rate);
    }, () => { /* ignored */ });
  }, RATE_POLL_MS);
}

function stopAdapting(holder) {
  if (holder.adaptTimer) clearInterval(holder.adaptTimer);
  holder.adaptTimer = null;
}

// A share moved to another source: its first pictures are judged afresh, at the rate kept.
function adaptToSession(holder, session) {
  const state = holder.adapt;
  if (!state) return;
  state.busy = 0;
  state.calm = 0;
  session.onActivity = holder.onActivity;
  if (state.rate) sendRate(session, state.rate);
}
