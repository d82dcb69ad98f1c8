// The video decoders of the share client and the track they feed: JPEG pictures through
// WebCodecs' ImageDecoder or the bitmap decoder, VP8 frames through a VideoDecoder, raw I420
// pictures straight into video frames, and the output that turns decoded pictures into the
// shared video track.

const CANVAS_WIDTH = 1280;
const CANVAS_HEIGHT = 720;
const CANVAS_FPS = 60;
// A still picture goes to the track again, since a generator never repeats one by itself:
// - the track's first frames every 50 ms: a WebRTC sender drops its first few while it picks the
//   size to start at, and asks for no others;
// - a new picture every 250 ms for its first 2 s: the room's encoder sharpens a picture with each
//   frame it gets (bench/receiver-quality, small text at 300 kbit/s: SSIM 0.995 with one repeat a
//   second, 0.998 with these, as the browser's own capture). Every 100 ms here put a receiver's
//   sound about 100 ms later against the picture of a change (bench/av-sync);
// - once it has stood still that long, every 100 ms: a participant who joins or lost a packet asks
//   for a key frame, which the encoder makes only from the next frame it gets. Each repeat costs
//   the sender about 5 ms of CPU (a still window of text: 0.2 cores in all, against about 0.7 for
//   the browser's own capture, which sends about 29 pictures a second of it).
const REPEAT_FIRST_MS = 50;
const FIRST_FRAMES = 10;
const REPEAT_SETTLING_MS = 250;
const SETTLING_MS = 2000;
const REPEAT_STILL_MS = 100;
// The longest a start request waits for the engine to say whether it decodes VP8.
const VP8_CHECK_WAIT_MS = 5;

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

// ---- raw I420: asked for where a picture becomes a track frame with no decoder -------------

// Kept at install, as the VP8 decoder.
const RawFrame = typeof VideoFrame === 'function' ? VideoFrame : null;
const rawWanted = RawFrame !== null && typeof MediaStreamTrackGenerator === 'function';
// Width and height, little-endian 16 bits each, before the planes.
const RAW_HEADER = 4;
// The server's conversion; without it the engine would take the planes for BT.709.
const RAW_COLOUR = { primaries: 'smpte170m', transfer: 'smpte170m', matrix: 'smpte170m', fullRange: false };

// The start request's video form: raw pictures where they go straight to the track (no decode on
// either side), else VP8 where the engine decodes it, else none (JPEG).
function videoWanted() {
  if (rawWanted) return Promise.resolve('i420');
  return vp8Wanted().then((vp8) => (vp8 ? 'vp8' : null));
}

// A raw message after its tag as a picture, or null when its sizes do not add up.
function rawPicture(bytes) {
  if (!RawFrame || bytes.length < RAW_HEADER) return null;
  const width = bytes[0] | (bytes[1] << 8);
  const height = bytes[2] | (bytes[3] << 8);
  const luma = width * height;
  if (!luma || width % 2 || height % 2 || bytes.length !== RAW_HEADER + luma + luma / 2) return null;
  const frame = new RawFrame(bytes.subarray(RAW_HEADER), {
    format: 'I420', codedWidth: width, codedHeight: height, timestamp: 0, colorSpace: RAW_COLOUR,
  });
  return { source: frame, width, height, close: () => frame.close() };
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
      let lastNewAt = 0;
      let refresh = null;
      let written = 0;
      const send = (frame) => {
        written++;
        writer.write(frame).catch(() => { /* the track has ended */ });
      };
      const arm = () => {
        if (refresh) clearTimeout(refresh);
        refresh = setTimeout(() => {
          refresh = null;
          if (!last) return;
          send(new VideoFrame(last, { timestamp: stamp() }));
          arm();
        }, written < FIRST_FRAMES ? REPEAT_FIRST_MS
          : performance.now() - lastNewAt < SETTLING_MS ? REPEAT_SETTLING_MS : REPEAT_STILL_MS);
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
          lastNewAt = performance.now();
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
