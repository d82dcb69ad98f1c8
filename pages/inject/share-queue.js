// The share client's pictures on their way from the socket to the video track: queued as they
// arrive, decoded a few at a time, and shown at their due time (held back by the audio path's
// lag when the share has sound), with the queue limits that keep a slow page from falling
// behind the socket. The share's sound samples wait here too, for the audio graph (share.js).

// The audio path (capture, queue, script processor) lags ~150-180 ms; hold pictures back to match.
const VIDEO_DELAY_MS = 160;
const WAKE_TOLERANCE_MS = 4;
const QUEUE_LIMIT_ARRIVAL = 12;
const QUEUE_LIMIT_PAINT = 10;
// Pictures decoded at the same time. Measured on 2 cores (bench/share-rate): with two or three
// the page's main thread fell behind the socket, which then queued up to a second of pictures.
const DECODES_AT_ONCE = 1;
// Sound samples kept for the audio graph: two seconds of stereo at 48 kHz.
const AUDIO_CAP = 48000 * 2 * 2;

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
  holder.shownAny = true;
  try {
    holder.output.put(picture);
  } catch (_) { /* a picture the output refuses is skipped */ }
}

function pump(holder) {
  const queue = holder.videoQueue;
  if (holder.painting || !queue.length) return;
  // The share's first picture goes out once decoded: there is no earlier one to keep in step,
  // and the other end waits for it.
  const wait = holder.shownAny ? holder.delay - (performance.now() - queue[0].t) : 0;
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
    // Sound that came before the graph plays would only be a backlog, out of step with the pictures.
    if (!session || !session.audio || !holder.graph) return;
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
