// The capture host against a stand-in ScreenCast portal (build/fake_portal) that holds the
// portal's documented behaviour and the odd answers real back ends give: a portal that
// answers only after the host started, session_handle typed `o`, the kept choice used
// once, cursor metadata that points out of its region, a 10-bit output and a window on a
// monitor-sized picture with its size in the crop (as GNOME sends it). The stand-in owns
// the portal's name on a private session bus; PipeWire is the kit's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import jpeg from 'jpeg-js';
import { startHost, jpegColour, near, sleep, waitFor, build } from '../integration/capture-helpers.mjs';
import { list, start } from './requests.mjs';

const dir = mkdtempSync(join(tmpdir(), 'talvoro-fake-portal-'));
const choiceFile = join(dir, 'choice');
const choose = (answer) => writeFileSync(choiceFile, `${answer}\n`);
let bus;
let host;
let portal;

// Starts the stand-in with `args`; its event lines (asked, restored, start N) are kept.
async function startPortal(...args) {
  await portal?.stop();
  const child = spawn(join(build, 'fake_portal'), ['--choice', choiceFile, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const state = { events: [], child };
  await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`fake_portal ended (${code})`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (line === 'ready') resolve();
      else state.events.push(line);
    });
  });
  state.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill();
      await new Promise((r) => child.once('exit', r));
    }
  };
  return state;
}

const pictures = (share) => share.pictures.filter((p) => p.tag === 1);
const decode = (bytes) => jpeg.decode(bytes, { useTArray: true, formatAsRGBA: true });
const pixel = (img, x, y) => Array.from(img.data.subarray((y * img.width + x) * 4, (y * img.width + x) * 4 + 3));

// A share of the stand-in's picture: ends it and tells whether the host lived through it.
async function shareOnce(id, check) {
  const share = await start('monitor', id);
  try {
    assert.equal((await share.replied)?.ok, true, `the share starts: ${host.log()} ${host.output()}`);
    assert.ok(await waitFor(() => pictures(share).length >= 3, 10000), 'pictures come');
    await check?.(share);
  } finally {
    share.ws.close();
    await share.ended;
  }
  assert.equal(host.exited(), null, `the host lives (${host.exited()})`);
}

before(async () => {
  // A bus without service files: nothing is started on demand, so no portal answers
  // until the stand-in does.
  const address = `unix:path=${join(dir, 'bus')}`;
  writeFileSync(join(dir, 'bus.conf'), `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>${address}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>`);
  bus = spawn('dbus-daemon', [`--config-file=${join(dir, 'bus.conf')}`, '--nofork', '--nopidfile'], { stdio: 'ignore' });
  process.env.DBUS_SESSION_BUS_ADDRESS = address;
  assert.ok(await waitFor(() => existsSync(join(dir, 'bus')), 5000), 'the private bus is up');
  choose('ok');
  portal = await startPortal();
  host = await startHost();
});

after(async () => {
  await portal?.stop();
  await host?.stop();
  bus?.kill();
  rmSync(dir, { recursive: true, force: true });
});

test('a session handle typed as an object path is taken', async () => {
  portal = await startPortal('--handle-type', 'o');
  await shareOnce('1', (share) => assert.ok(near(jpegColour(pictures(share).at(-1).jpeg).rgb, '3080c0')));
  await portal.stop();
});

test('the kept choice is used once: a restore the portal cannot honour leaves no "Tela escolhida antes"', async () => {
  portal = await startPortal();
  choose('ok');
  await shareOnce('1');
  let { reply } = await list();
  assert.deepEqual(reply.monitors.map((m) => m.name), ['Tela inteira (o sistema pergunta qual)', 'Tela escolhida antes']);
  // A token still held restores without asking, and the Start's new one is kept.
  await shareOnce('2');
  assert.deepEqual(portal.events, ['asked', 'start 0', 'restored', 'start 0']);
  ({ reply } = await list());
  assert.equal(reply.monitors.length, 2, 'the new token is listed');
  // A portal that no longer holds the token (the chosen screen is gone) asks; the person cancels.
  await portal.stop();
  portal = await startPortal();
  choose('cancel');
  const share = await start('monitor', '2');
  assert.equal(await share.replied, null, 'the cancelled share gets no reply');
  assert.deepEqual(portal.events, ['asked', 'start 1']);
  ({ reply } = await list());
  assert.deepEqual(reply.monitors.map((m) => m.name), ['Tela inteira (o sistema pergunta qual)'],
    'the spent token is not listed');
  choose('ok');
  await portal.stop();
});

test('cursor metadata is read within its region: bad offsets and sizes are ignored, a zero-size bitmap hides it', async () => {
  // The stand-in's pointer: 64x64 at 100,80 on 3080c0, its top half opaque white, its
  // bottom half white at half alpha, premultiplied (128,128,128,128).
  const background = [0x30, 0x80, 0xc0];
  const blend = background.map((c) => 128 + c * 127 / 255);
  const cases = [
    { cursor: 'header', top: background, bottom: background },
    { cursor: 'pixels', top: background, bottom: background },
    { cursor: 'stride', top: background, bottom: background },
    { cursor: 'hidden', top: background, bottom: background },
    { cursor: 'good', top: [255, 255, 255], bottom: blend },
  ];
  for (const c of cases) {
    portal = await startPortal('--cursor-modes', '5', '--cursor', c.cursor);
    await shareOnce('1', async (share) => {
      await sleep(300);
      const img = decode(pictures(share).at(-1).jpeg);
      const close = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 20);
      const top = pixel(img, 132, 90);
      const bottom = pixel(img, 132, 130);
      assert.ok(close(top, c.top), `${c.cursor}: top half ${top}, want ${c.top}`);
      assert.ok(close(bottom, c.bottom), `${c.cursor}: bottom half ${bottom}, want ${c.bottom.map(Math.round)}`);
    });
    await portal.stop();
  }
});

test('a 10-bit output shares in its colours', async () => {
  portal = await startPortal('--format', 'xrgb210', '--colour', 'c04080');
  await shareOnce('1', (share) => {
    const { width, height, rgb } = jpegColour(pictures(share).at(-1).jpeg);
    assert.deepEqual([width, height], [640, 480]);
    assert.ok(near(rgb, 'c04080'), `colour ${rgb}`);
  });
  await portal.stop();
});

test('a window on a monitor-sized picture with its size in the crop shares at the window\'s size', async () => {
  // The pointer's metadata stays in the stream's places: drawn 40,30 further up and left.
  portal = await startPortal('--size', '1920x1080', '--crop', '40,30,640,360', '--colour', '40c080', '--cursor-modes', '5');
  await shareOnce('1', async (share) => {
    await sleep(300);
    const { width, height, rgb } = jpegColour(pictures(share).at(-1).jpeg);
    assert.deepEqual([width, height], [640, 360]);
    assert.ok(near(rgb, '40c080'), `colour ${rgb}`);
    const top = pixel(decode(pictures(share).at(-1).jpeg), 132 - 40, 90 - 30);
    assert.ok(top.every((v) => v >= 235), `the pointer's top half at 92,60: ${top}`);
  });
  await portal.stop();
});

test('a portal that answers only after the host started is used: a Wayland session never falls back to X11', async () => {
  await portal.stop();
  await host.stop();
  host = await startHost();
  const before = await list();
  assert.ok(!JSON.stringify(before.reply).includes('o sistema pergunta'), JSON.stringify(before.reply));
  portal = await startPortal();
  const { reply } = await list();
  assert.deepEqual(reply.monitors, [{ asks: true, id: '1', name: 'Tela inteira (o sistema pergunta qual)' }]);
  assert.deepEqual(reply.windows, [{ asks: true, id: '1', process: '', title: 'Janela (o sistema pergunta qual; sem som)' }]);
  await shareOnce('1', (share) => assert.ok(near(jpegColour(pictures(share).at(-1).jpeg).rgb, '3080c0')));
  await portal.stop();
});
