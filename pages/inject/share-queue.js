// The share client's pictures on their way from the socket to the video track: queued as they
// arrive, decoded a few at a time, and shown at their due time (held back by the audio path's
// lag when the share has sound), with the queue limits that keep a slow page from falling
// behind the socket. The share's sound samples wait here too, for the audio graph (share.js).

// With sound, pictures are held back as long as the sound lags them, so that both reach the
// room together. The capture server's sound comes later than its pictures (a program's stream
// is recorded as the sink plays it, then held against jitter); what it lags by here, measured
// with tests/integration/run-sync, is taken low on purpose: a viewer forgives sound that comes
// late far more than sound that comes early.
const SERVER_SOUND_LAG_MS = 50;
// The page's own part is measured on every block it plays (its first sample from its arrival to
// the block that carries it out of the processor) and followed over about half a second of
// blocks; until the first block is played it is taken as one and a half blocks.
const LAG_BLOCKS = 12;
const PAGE_SOUND_LAG_START_MS = 64;
const VIDEO_DELAY_MS = SERVER_SOUND_LAG_MS + PAGE_SOUND_LAG_START_MS;
// Sound waiting in the page only ever grows by itself: each time a block finds too little, the
// rest waits a block longer, for good. Whatever stayed above this spare for a whole window of
// blocks is dropped, so the sound (and the pictures held for it) keep a short lag.
const SPARE_FRAMES = 1024;
// Played samples are removed in batches, not in every block.
const PLAYED_TRIM = 8192;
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

// ---- raw I420 pictures: nothing to decode, so each is ready on arrival and takes the way of a
// decoded picture.

function onRawPicture(holder, bytes) {
  if (holder.ended) return;
  let picture = null;
  try {
    picture = rawPicture(bytes);
  } catch (_) { /* a picture the engine turns down is skipped */ }
  if (!picture) return;
  const entry = { t: performance.now(), bytes: null, seq: ++holder.seq, state: 'ready', picture, dropped: false };
  if (!holder.delay) {
    showNewest(holder, entry);
    return;
  }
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
  } else if (tag === 4) {
    onRawPicture(holder, bytes.subarray(1));
  } else if (tag === 2) {
    // Sound that came before the graph plays would only be a backlog, out of step with the pictures.
    if (!session || !session.audio || !holder.graph) return;
    const count = (bytes.length - 1) >> 2;
    const view = new DataView(bytes.buffer, bytes.byteOffset + 1, count * 4);
    const pipe = holder.pipe;
    const samples = pipe.samples;
    for (let i = 0; i < count; i++) samples.push(view.getFloat32(i * 4, true));
    if (count) arrivals(pipe).push({ end: samples.length, t: performance.now() });
    if (samples.length > AUDIO_CAP) {
      const surplus = samples.length - AUDIO_CAP;
      samples.splice(0, surplus);
      pipe.pos = Math.max(0, pipe.pos - surplus);
      forgetSamples(pipe, surplus);
    }
  }
}

// ---- sound: from the pipe into the audio graph's blocks, and the lag the pictures follow ----

// When each run of samples arrived: `end` is the index just past the run's last sample.
function arrivals(pipe) {
  if (!pipe.arrivals) pipe.arrivals = [];
  return pipe.arrivals;
}

// The first `count` samples have left the pipe.
function forgetSamples(pipe, count) {
  const marks = arrivals(pipe);
  let gone = 0;
  while (gone < marks.length && marks[gone].end <= count) gone++;
  marks.splice(0, gone);
  for (const m of marks) m.end -= count;
}

function arrivedAt(pipe, index) {
  const mark = arrivals(pipe).find((m) => m.end > index);
  return mark ? mark.t : null;
}

// The audio context's block `left`/`right` is filled from the pipe; `startsAt` is when the block
// leaves the processor, on the page's clock. The pictures' delay then follows the sound's lag.
function playSound(holder, left, right, startsAt) {
  const pipe = holder.pipe;
  const samples = pipe.samples;
  let pos = pipe.pos;
  const arrived = pos < samples.length ? arrivedAt(pipe, pos) : null;
  for (let i = 0; i < left.length; i++) {
    left[i] = pos < samples.length ? samples[pos++] : 0;
    right[i] = pos < samples.length ? samples[pos++] : 0;
  }
  const lag = pipe.lag || (pipe.lag = { blocks: [], spare: Infinity, counted: 0 });
  // What stayed in the pipe through a whole window of blocks was never needed: drop it.
  const spare = (samples.length - pos) >> 1;
  lag.spare = Math.min(lag.spare, spare);
  if (++lag.counted >= LAG_BLOCKS) {
    if (lag.spare > SPARE_FRAMES && lag.spare !== Infinity) pos += 2 * (lag.spare - SPARE_FRAMES);
    lag.spare = Infinity;
    lag.counted = 0;
  }
  pipe.pos = pos;
  if (pos > PLAYED_TRIM) {
    samples.splice(0, pos);
    forgetSamples(pipe, pos);
    pipe.pos = 0;
  }
  if (arrived === null || !holder.delay) return;
  lag.blocks.push(Math.max(0, startsAt - arrived));
  if (lag.blocks.length > LAG_BLOCKS) lag.blocks.shift();
  const mean = lag.blocks.reduce((a, b) => a + b, 0) / lag.blocks.length;
  holder.delay = SERVER_SOUND_LAG_MS + mean;
}

// Forgets the sound waiting and what its lag was (a share moved to another source).
function clearSound(holder) {
  holder.pipe.samples.length = 0;
  holder.pipe.pos = 0;
  holder.pipe.arrivals = [];
  holder.pipe.lag = null;
}
