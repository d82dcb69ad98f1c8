// Sound and picture in step where a participant gets them: a window that flashes white with a
// tone starting in the same instant, shared with its sound by the integration script in Chromium,
// sent over a peer connection in one stream, played by the receiver. Run by
// tests/integration/run-sync (a display, a sound server, a network namespace with a route).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { repo } from './capture-helpers.mjs';
import { loadAverage, measureSync } from './sync-helpers.mjs';

// What the page takes the capture server's sound to lag its pictures by.
const ASSUMED = Number(/const SERVER_SOUND_LAG_MS = (\d+);/.exec(
  readFileSync(join(repo, 'pages', 'inject', 'share-queue.js'), 'utf8'))[1]);
// A viewer cannot tell sound 45 ms early from sound 125 ms late (ITU-R BT.1359). A busy machine
// moves every instant a little where the page hands sound and picture to the peer connection, and
// a lot at a receiver on the same cores, whose jitter buffers and lip sync then work on late,
// bunched packets: with a load average of 15 to 20 on 2 cores its offset was seen up to 260 ms
// off the one it was sent with, either way.
const EARLY = -45;
const LATE = 125;
const SLACK = 30;
const RECEIVER_SLACK = 250;
const FLASHES = 15;

const ms = (v) => (v == null ? '—' : v.toFixed(0));

test('the receiver hears each flash when it sees it', async () => {
  const r = await measureSync({ flashes: FLASHES, log: (line) => console.log(line) });
  const { received, receivedTap, track, steps } = r;
  console.log(`sound minus picture at the receiver: median ${ms(received.offset)} ms (p10 ${ms(received.p10)}, ` +
    `p90 ${ms(received.p90)}, ${received.n} flashes; through the page's own tap ${ms(receivedTap.offset)} ms); ` +
    `into the peer connection ${ms(track.offset)} ms ` +
    `(p10 ${ms(track.p10)}, p90 ${ms(track.p90)}); the server's sound lag ${ms(steps.serverSoundLag)} ms ` +
    `(taken as ${ASSUMED}); load average ${loadAverage()}`);
  assert.deepEqual(r.errors, []);
  // On a busy machine the capture server holds its sound longer against jitter than the page
  // takes it to (the page cannot see that hold): what it holds beyond that moves the sound later
  // and is allowed for, measured in this same run.
  const beyond = Math.max(0, steps.serverSoundLag - ASSUMED);
  const cases = [
    ['into the peer connection', track, SLACK],
    ['at the receiver', received, RECEIVER_SLACK],
  ];
  for (const [where, got, slack] of cases) {
    assert.ok(got.n >= FLASHES / 3, `${where}: only ${got.n} of ${FLASHES} flashes were both seen and heard`);
    const high = LATE + slack + beyond;
    assert.ok(got.offset >= EARLY - slack && got.offset <= high,
      `${where}: the sound ${ms(got.offset)} ms after the picture; allowed ${EARLY - slack} ... ${ms(high)} ` +
      `(the server held its sound ${ms(beyond)} ms longer than taken)`);
  }
  // The page's own part: the pictures go into the track as much later than they arrived as the
  // sound does, and the server's part more, give or take a block of the audio graph (2048 frames).
  const sound = steps.soundIntoTrack - steps.soundArrived;
  const picture = steps.pictureIntoTrack - steps.pictureDecoded;
  assert.ok(Math.abs(picture - sound - ASSUMED) <= 43 + SLACK,
    `in the page the sound waits ${ms(sound)} ms, the pictures ${ms(picture)} ms (${ASSUMED} ms more are wanted)`);
});
