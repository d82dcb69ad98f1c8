// The share client's limits on pictures and sound waiting in the page, with a clock and decoders
// of our own: decodes never end here, so every picture stays where the limits put it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadModules } from './load.mjs';

// A raw picture's frame as the engine would make it, keeping what it was given.
class FakeFrame {
  constructor(data, init) {
    this.data = Uint8Array.from(data);
    this.init = init;
    this.closed = false;
    FakeFrame.made.push(this);
  }

  close() { this.closed = true; }
}
FakeFrame.made = [];

// A raw message: tag 4, width and height, then planes whose every byte is `fill`.
function raw(width, height, fill, planeBytes = width * height * 1.5) {
  const b = new Uint8Array(5 + planeBytes).fill(fill);
  b.set([4, width & 0xff, width >> 8, height & 0xff, height >> 8]);
  return b.buffer;
}

function setup() {
  FakeFrame.made = [];
  const clock = { now: 0 };
  const timers = [];
  const get = loadModules(['inject/decoders.js', 'inject/share-queue.js'], {
    performance: { now: () => clock.now },
    setTimeout: (fn, ms) => { timers.push({ fn, at: clock.now + ms }); return timers.length; },
    clearTimeout: (id) => { if (timers[id - 1]) timers[id - 1].fn = null; },
    Blob: class Blob {},
    createImageBitmap: () => new Promise(() => {}),
    atob: (s) => Buffer.from(s, 'base64').toString('latin1'),
    VideoFrame: FakeFrame,
  });
  const m = get('onShareMessage', 'pump', 'QUEUE_LIMIT_ARRIVAL', 'QUEUE_LIMIT_PAINT', 'DECODES_AT_ONCE', 'AUDIO_CAP',
    'VIDEO_DELAY_MS', 'SERVER_SOUND_LAG_MS', 'playSound');
  // A share that already shows pictures (its first goes out at once) and whose sound graph plays.
  const holder = (delay, audio = false) => ({
    session: { audio }, pipe: { samples: [], pos: 0 }, videoQueue: [], output: { put() {} }, delay, seq: 0, shownSeq: 0,
    shownAny: true, waiting: null, decoding: 0, generation: 0, painting: null, vp8: null, ended: false, timer: null,
    graph: audio ? {} : null,
  });
  const picture = (n) => new Uint8Array([1, 0xff, 0xd8, n & 0xff]).buffer;
  const advance = (to) => {
    clock.now = to;
    for (const t of timers.splice(0)) if (t.fn && t.at <= to) t.fn();
  };
  return { m, holder, picture, advance };
}

test('share queue: pictures waiting on a delayed share are bounded on arrival and when due', () => {
  const { m, holder, picture, advance } = setup();
  const h = holder(m.VIDEO_DELAY_MS);
  const entries = [];
  const orig = h.videoQueue.push.bind(h.videoQueue);
  h.videoQueue.push = (e) => { entries.push(e); return orig(e); };
  for (let i = 0; i < 20; i++) m.onShareMessage(h, picture(i));

  assert.equal(h.decoding, m.DECODES_AT_ONCE, 'decodes under way');
  assert.equal(h.videoQueue.length, m.QUEUE_LIMIT_ARRIVAL, 'kept on arrival');
  assert.deepEqual(h.videoQueue.map((e) => e.seq), entries.slice(-m.QUEUE_LIMIT_ARRIVAL).map((e) => e.seq), 'the newest stay');
  assert.ok(entries.slice(0, 20 - m.QUEUE_LIMIT_ARRIVAL).every((e) => e.dropped), 'the oldest are dropped');

  // When the oldest is due the queue behind it is cut to the paint limit.
  advance(m.VIDEO_DELAY_MS + 50);
  assert.equal(h.painting && h.painting.seq, 20 - m.QUEUE_LIMIT_ARRIVAL + 1, 'the oldest kept picture is next');
  assert.equal(h.videoQueue.length, m.QUEUE_LIMIT_PAINT, 'kept when due');
  assert.deepEqual(h.videoQueue.map((e) => e.seq), entries.slice(-m.QUEUE_LIMIT_PAINT).map((e) => e.seq));
});

test('share queue: without a delay only the newest picture waits for a decoder', () => {
  const { m, holder, picture } = setup();
  const h = holder(0);
  for (let i = 0; i < 20; i++) m.onShareMessage(h, picture(i));
  assert.equal(h.videoQueue.length, 0);
  assert.equal(h.decoding, m.DECODES_AT_ONCE);
  assert.equal(h.waiting && h.waiting.seq, 20, 'the newest waits');
});

test('share queue: sound beyond two seconds drops the oldest samples, keeping the play position', () => {
  const { m, holder } = setup();
  const h = holder(m.VIDEO_DELAY_MS, true);
  const block = (n, value) => {
    const b = new Uint8Array(1 + n * 4);
    b[0] = 2;
    const view = new DataView(b.buffer);
    for (let i = 0; i < n; i++) view.setFloat32(1 + i * 4, value, true);
    return b.buffer;
  };
  m.onShareMessage(h, block(m.AUDIO_CAP - 100, 0.25));
  h.pipe.pos = 1000;
  m.onShareMessage(h, block(300, 0.5));
  assert.equal(h.pipe.samples.length, m.AUDIO_CAP);
  assert.equal(h.pipe.pos, 800, 'the play position moves with the dropped samples');
  assert.equal(h.pipe.samples[m.AUDIO_CAP - 1], 0.5);

  // Sound before the graph plays would only be a backlog: ignored.
  const early = holder(m.VIDEO_DELAY_MS, true);
  early.graph = null;
  m.onShareMessage(early, block(10, 0.5));
  assert.equal(early.pipe.samples.length, 0);

  // A share without sound ignores samples.
  const silent = holder(0, false);
  m.onShareMessage(silent, block(10, 0.5));
  assert.equal(silent.pipe.samples.length, 0);
});

// Plays the pipe as the audio graph does: a block of 2048 frames every 2048/48 ms, each leaving the
// processor `ahead` ms after its callback; sound comes in 10 ms messages (480 frames) on the clock.
function soundRun(m, h, advance, { ms, stallAt = null, stallMs = 0, ahead = 42.7 }) {
  const msg = new Uint8Array(1 + 960 * 4);
  msg[0] = 2;
  const left = new Float32Array(2048);
  const right = new Float32Array(2048);
  let nextMsg = 0;
  let nextBlock = 5;
  let t = 0;
  while (t < ms) {
    t = Math.min(nextMsg, nextBlock);
    if (stallAt !== null && t >= stallAt && t < stallAt + stallMs) {
      // The page was busy: nothing arrived, then everything at once.
      nextMsg = Math.max(nextMsg, stallAt + stallMs);
      nextBlock = Math.max(nextBlock, stallAt + stallMs);
      continue;
    }
    advance(t);
    if (t === nextMsg) {
      m.onShareMessage(h, msg.buffer.slice(0));
      nextMsg += 10;
    } else {
      m.playSound(h, left, right, t + ahead);
      nextBlock += 2048 / 48;
    }
  }
}

test('share queue: the pictures wait as long as the sound, and the sound does not keep a lag it gained once', () => {
  // Each block's first sample waited up to a block for its callback, up to the spare the pipe
  // keeps, and then the block's way out.
  const bound = [42.7, 42.7 + 2048 / 48 + 1024 / 48];
  const cases = [
    { what: 'steady sound', stallMs: 0 },
    // What came at once after the stall waits behind the blocks due; within a second the
    // surplus is dropped and the lag is back where it was.
    { what: 'after a stall of 300 ms', stallMs: 300 },
    { what: 'after a stall of 1500 ms', stallMs: 1500 },
  ];
  for (const c of cases) {
    const { m, holder, advance } = setup();
    const h = holder(m.VIDEO_DELAY_MS, true);
    assert.equal(h.delay, m.VIDEO_DELAY_MS, `${c.what}: the delay before any sound played`);
    soundRun(m, h, advance, { ms: 4000, stallAt: 1000, stallMs: c.stallMs });
    const lag = h.delay - m.SERVER_SOUND_LAG_MS;
    assert.ok(lag >= bound[0] && lag <= bound[1], `${c.what}: the picture delay follows a lag of ${lag} ms`);
    const waiting = (h.pipe.samples.length - h.pipe.pos) / 2;
    assert.ok(waiting <= 2048 + 1024 + 480, `${c.what}: ${waiting} frames still wait`);
  }
});

test('share queue: right after a stall the pictures wait for the sound held up with them', () => {
  const { m, holder, advance } = setup();
  const h = holder(m.VIDEO_DELAY_MS, true);
  soundRun(m, h, advance, { ms: 1400, stallAt: 1000, stallMs: 300 });
  // The blocks since the stall carried sound that waited 300 ms more (pictures that came in the
  // same burst wait from the same instant): the delay rose with them.
  assert.ok(h.delay - m.SERVER_SOUND_LAG_MS > 42.7 + 2 * 300 / 12, `delay ${h.delay}`);
});

test('share queue: a picture is shown when the delay at its time says, not the delay it arrived with', () => {
  const { m, holder, picture, advance } = setup();
  const h = holder(m.VIDEO_DELAY_MS, true);
  m.onShareMessage(h, picture(1));
  // The sound's lag grew while the picture waited.
  h.delay = 300;
  advance(m.VIDEO_DELAY_MS + 10);
  assert.equal(h.painting, null, 'not due yet');
  assert.equal(h.videoQueue.length, 1);
  advance(300);
  assert.equal(h.painting && h.painting.seq, 1, 'due at the new delay');
});

test('share queue: a raw picture becomes one BT.601 I420 frame of its header\'s size; one whose sizes do not add up is skipped', () => {
  const cases = [
    // [name, message, frame made: [width, height] or null]
    ['640x2', raw(640, 2, 7), [640, 2]],
    ['a side over 255', raw(258, 300, 7), [258, 300]],
    ['one byte short', raw(4, 2, 7, 11), null],
    ['one byte over', raw(4, 2, 7, 13), null],
    ['odd width', raw(3, 2, 7, 9), null],
    ['no width', raw(0, 2, 7, 0), null],
    ['header cut', new Uint8Array([4, 4, 0, 2]).buffer, null],
  ];
  for (const [name, message, want] of cases) {
    const { m, holder } = setup();
    const shown = [];
    const h = holder(0);
    h.output = { put: (p) => shown.push(p) };
    m.onShareMessage(h, message);
    if (!want) {
      assert.equal(FakeFrame.made.length + shown.length, 0, name);
      continue;
    }
    assert.equal(shown.length, 1, name);
    const [frame] = FakeFrame.made;
    assert.equal(shown[0].source, frame, name);
    assert.deepEqual([shown[0].width, shown[0].height], want, name);
    const { format, codedWidth, codedHeight, colorSpace } = frame.init;
    assert.deepEqual({ format, codedWidth, codedHeight, matrix: colorSpace.matrix, fullRange: colorSpace.fullRange },
      { format: 'I420', codedWidth: want[0], codedHeight: want[1], matrix: 'smpte170m', fullRange: false }, name);
    assert.equal(frame.data.length, want[0] * want[1] * 1.5, `${name}: the planes only`);
    assert.ok(frame.data.every((v) => v === 7), `${name}: from the first plane byte on`);
  }
});

test('share queue: raw pictures on a delayed share: the first at once, the rest when due, kept as decoded ones, every dropped frame closed', () => {
  const { m, holder, advance } = setup();
  const h = holder(m.VIDEO_DELAY_MS);
  h.shownAny = false;
  const shown = [];
  h.output = { put: (p) => shown.push(p.source.data[0]) };
  m.onShareMessage(h, raw(4, 2, 0));
  assert.deepEqual(shown, [0], 'the first one at once');
  advance(10);
  for (let i = 1; i <= 16; i++) m.onShareMessage(h, raw(4, 2, i));
  assert.equal(h.videoQueue.length, m.QUEUE_LIMIT_ARRIVAL);
  assert.deepEqual(shown, [0], 'the rest wait');
  advance(10 + m.VIDEO_DELAY_MS);
  // The oldest kept one is taken when due and the queue behind it cut to the paint limit.
  const oldest = 17 - m.QUEUE_LIMIT_ARRIVAL;
  const last = Array.from({ length: m.QUEUE_LIMIT_PAINT }, (_, i) => 17 - m.QUEUE_LIMIT_PAINT + i);
  assert.deepEqual(shown, [0, oldest, ...last]);
  const closed = FakeFrame.made.filter((f) => f.closed).map((f) => f.data[0]);
  const dropped = Array.from({ length: 16 }, (_, i) => i + 1).filter((n) => n !== oldest && !last.includes(n));
  assert.deepEqual(closed, dropped, 'the dropped ones, closed');
});
