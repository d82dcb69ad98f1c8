// The capture host on a headless Wayland desktop (scripts/wayland-kit --chooser-script):
// the list from the ScreenCast portal, monitor shares over PipeWire, the rate of an
// animated screen, the pointer, the restore token, the chooser's refusal, the share's end
// when the page closes it and the stream's end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import jpeg from 'jpeg-js';
import { connect, startHost, jpegColour, near, sleep, waitFor, build } from '../integration/capture-helpers.mjs';
import { list, start } from './requests.mjs';
import { virtualPointer } from './pointer.mjs';

const kit = process.env.TALVORO_KIT_DIR;
const choiceFile = process.env.TALVORO_KIT_CHOICE;
const chooserLog = process.env.TALVORO_KIT_CHOOSER_LOG;

const swaymsg = (...args) => execFileSync('swaymsg', args, { encoding: 'utf8' });
const choose = (answer) => writeFileSync(choiceFile, `${answer}\n`);
const timesAsked = () => readFileSync(chooserLog, 'utf8').split('\n').filter(Boolean).length;
const windows = () => JSON.stringify(JSON.parse(swaymsg('-t', 'get_tree', '-r')));

// A client that fills HEADLESS-1 with one colour, changed at once on demand: foot in
// full screen, its text cursor hidden, its background set by OSC 11 from a pipe. The
// shell holds the pipe open for reading and writing: reopened per line, a line written
// while no reader held it was thrown away, and the read that met the writer's close
// came back empty and painted foot's own black.
async function colourClient() {
  const dir = mkdtempSync(join(tmpdir(), 'talvoro-colour-'));
  const pipe = join(dir, 'colour');
  execFileSync('mkfifo', [pipe]);
  const script = `printf '\\033[?25l'; exec 3<>'${pipe}'; while read c <&3; do [ -n "$c" ] && printf '\\033]11;#%s\\033\\\\' "$c"; done`;
  const child = spawn('foot', ['--app-id=talvoro-colour', '-F', '-o', 'colors.background=000000', 'sh', '-c', script],
    { stdio: 'ignore' });
  assert.ok(await waitFor(() => windows().includes('talvoro-colour'), 10000), 'the colour client is mapped');
  return {
    paint: (hex) => writeFileSync(pipe, `${hex}\n`),
    stop: () => { child.kill(); rmSync(dir, { recursive: true, force: true }); },
  };
}
let client;
const background = (hex) => client.paint(hex);
// The wlroots back end keeps an ended share's capture until its pending frame
// completes, which needs damage; a share started while one lingers gets no frames (a
// fault of the back end, unseen on desktops that keep changing). So the screen changes
// between shares.
async function paintBeforeShare(hex) {
  background(hex);
  await sleep(500);
}
// The portal's sessions on the bus (object paths under .../desktop/session/).
const portalSessions = () => execFileSync('busctl', ['--user', 'tree', '--list', 'org.freedesktop.portal.Desktop'],
  { encoding: 'utf8' }).split('\n').filter((p) => /\/desktop\/session\/.+\/.+/.test(p));
const videoPictures = (share) => share.pictures.filter((p) => p.tag === 1);
const lastColour = (share) => jpegColour(videoPictures(share).at(-1).jpeg);

let host;
before(async () => {
  assert.ok(kit && choiceFile && chooserLog, 'run under scripts/wayland-kit run --chooser-script');
  choose('HEADLESS-1');
  client = await colourClient();
  host = await startHost();
});
after(async () => { await host?.stop(); client?.stop(); });

test('the list holds one entry per kind the portal offers, and no thumbnail before a choice', async () => {
  const { reply, thumbs } = await list();
  // The wlroots back end offers monitors only.
  assert.deepEqual(reply, { monitors: [{ asks: true, id: '1', name: 'Tela inteira (o sistema pergunta qual)' }], windows: [] });
  assert.equal(thumbs.length, 0);
  assert.equal(timesAsked(), 0, 'listing never opens the chooser');
});

test('a monitor share streams what the compositor shows, follows changes, and ends cleanly', async () => {
  const threadsBefore = host.threads();
  await paintBeforeShare('c02040');
  const share = await start('monitor', '1');
  assert.deepEqual(await share.replied, { audio: true, ok: true });
  assert.equal(timesAsked(), 1);
  assert.ok(await waitFor(() => videoPictures(share).length > 0 && near(lastColour(share).rgb, 'c02040'), 10000),
    'the first picture shows the background');
  const { width, height } = lastColour(share);
  assert.deepEqual([width, height], [1920, 1080]);
  for (const hex of ['20c040', '2040c0']) {
    background(hex);
    assert.ok(await waitFor(() => near(lastColour(share).rgb, hex), 10000), `the picture turns ${hex}`);
  }
  // Still screen: damage-driven, so hardly any new picture.
  await sleep(500);
  const still = videoPictures(share).length;
  await sleep(1500);
  assert.ok(videoPictures(share).length - still <= 1, `a still screen sent ${videoPictures(share).length - still} pictures`);
  assert.equal(portalSessions().length, 1, 'one portal session while sharing');

  const closing = Date.now();
  share.ws.close();
  await share.ended;
  assert.ok(await waitFor(() => host.log().includes('tela fechada'), 2000));
  console.log(`# share ended ${Date.now() - closing} ms after the page closed it`);
  assert.ok(await waitFor(() => portalSessions().length === 0, 3000), 'the portal session is gone');
  assert.ok(await waitFor(() => host.threads() <= threadsBefore, 3000),
    `threads back to ${threadsBefore} (now ${host.threads()}): the PipeWire loop is gone`);
});

test('the restore token is kept beside the settings, and the restored source starts without asking', async () => {
  const file = join(host.dir, 'screencast-restore.json');
  assert.ok(existsSync(file));
  const first = JSON.parse(readFileSync(file, 'utf8')).monitor;
  assert.match(first, /\S/);
  assert.deepEqual(Object.keys(JSON.parse(readFileSync(join(host.dir, 'talvoro.json'), 'utf8'))).sort(),
    ['audio_device', 'server_url', 'start_mode'], 'talvoro.json keeps its format');

  const { reply, thumbs } = await list();
  assert.deepEqual(reply.monitors, [
    { asks: true, id: '1', name: 'Tela inteira (o sistema pergunta qual)' }, { id: '2', name: 'Tela escolhida antes' }]);
  assert.deepEqual(thumbs.map((t) => [t.kind, t.id]), [['monitor', '2']], 'the restored entry shows its last picture');

  await paintBeforeShare('a0a020');
  const asked = timesAsked();
  // The kept choice is the desktop's gift to Talvoro alone: another local program that starts
  // it, with or without the room's Origin, gets the refusal, and the portal is never asked.
  for (const request of [{ op: 'start', kind: 'monitor', id: '2' },
    { op: 'start', kind: 'monitor', id: '2', ticket: `${Date.now() + 5000}.aaaaaaaaaaaaaaaa.${'0'.repeat(64)}` }]) {
    const ws = await connect();
    const got = [];
    ws.on('message', (m, binary) => got.push(binary ? 'picture' : String(m)));
    ws.send(JSON.stringify(request));
    await new Promise((r) => ws.on('close', r));
    assert.deepEqual(got, ['{"error":"pedido sem permissao","ok":false}']);
  }
  assert.equal(timesAsked(), asked, 'a refused start asks nothing');
  assert.equal(JSON.parse(readFileSync(file, 'utf8')).monitor, first, 'a refused start leaves the kept choice');
  const share = await start('monitor', '2');
  assert.equal((await share.replied)?.ok, true);
  assert.equal(timesAsked(), asked, 'the chooser was not asked');
  assert.ok(await waitFor(() => videoPictures(share).length > 0 && near(lastColour(share).rgb, 'a0a020'), 10000));
  share.ws.close();
  await share.ended;
  // Tokens are used once: the portal gave a new one.
  const second = JSON.parse(readFileSync(file, 'utf8')).monitor;
  assert.match(second, /\S/);
});

test('a chooser that gives no source refuses the share with its own text, and nothing keeps running', async () => {
  const cases = [
    { answer: 'cancel', why: 'the person cancelled' },
    { answer: 'NOWHERE-1', why: 'an output that does not exist' },
  ];
  for (const { answer, why } of cases) {
    choose(answer);
    const threadsBefore = host.threads();
    const logBefore = host.log().length;
    const share = await start('monitor', '1');
    assert.equal(await share.replied, null, `${why}: no start reply, the connection closes`);
    assert.match(host.log().slice(logBefore), /tela: Graphics capture error: a escolha da tela foi cancelada/, why);
    assert.ok(await waitFor(() => portalSessions().length === 0, 3000), `${why}: no portal session left`);
    assert.ok(await waitFor(() => host.threads() <= threadsBefore, 3000), `${why}: no thread left`);
  }
  choose('HEADLESS-1');
});

// The benchmarks' animated screen as a full-screen Wayland client: a new 1080p picture at
// each frame of the compositor; `drawn` counts the frames it committed.
async function animatedClient() {
  const child = spawn(join(build, 'animated_wayland'), [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const state = { drawn: 0, stop: () => child.kill() };
  await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`animated_wayland ended (${code})`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (line === 'ready') resolve();
      else if (line.startsWith('drawn ')) state.drawn++;
    });
  });
  state.pause = () => child.kill('SIGSTOP');
  state.resume = () => child.kill('SIGCONT');
  return state;
}

const fds = (pid) => readdirSync(`/proc/${pid}/fd`).length;
// PipeWire clients that say they are the process (a connection the portal opened for it
// carries the portal's credentials, so its own word is what tells), and our streams.
const pipewireObjects = (type) => JSON.parse(execFileSync('pw-dump', [], { encoding: 'utf8', maxBuffer: 64 << 20 }))
  .filter((o) => o.type === `PipeWire:Interface:${type}`);
const pipewireClientsOf = (pid) => pipewireObjects('Client')
  .filter((c) => c.info?.props?.['application.process.id'] === String(pid) || c.info?.props?.['application.process.id'] === pid).length;
const ourStreams = () => pipewireObjects('Node').filter((n) => n.info?.props?.['media.name'] === 'talvoro-tela').length;

// The share of CPU left idle on the machine over a stretch: from /proc/stat's first line.
function idleMeter() {
  const read = () => readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const a = read();
  return () => {
    const b = read().map((v, i) => v - a[i]);
    const total = b.reduce((x, y) => x + y, 0);
    return total ? (b[3] + b[4]) / total : 0;  // idle + iowait
  };
}

test('an animated 1080p screen arrives at the compositor\'s rate (at least 55 a second at 60 Hz), a still one sends nothing', async (t) => {
  await paintBeforeShare('304050');
  const anim = await animatedClient();
  let share;
  try {
    share = await start('monitor', '1');
    assert.equal((await share.replied)?.ok, true);
    const pictures = () => videoPictures(share);
    assert.ok(await waitFor(() => pictures().length > 10, 10000), 'pictures come');
    assert.deepEqual([lastColour(share).width, lastColour(share).height], [1920, 1080]);
    // Distinct pictures over 3 s windows. The figure holds for a machine with room: one
    // where the compositor itself draws at its 60 Hz and some CPU stays idle. A loaded
    // machine is measured again, up to five windows, and where none had room the rate is
    // reported, not judged.
    const windows = [];
    for (let round = 0; round < 5; round++) {
      const p0 = pictures().length;
      const d0 = anim.drawn;
      const idle = idleMeter();
      const t0 = Date.now();
      await sleep(3000);
      const seconds = (Date.now() - t0) / 1000;
      const seen = new Set(pictures().slice(p0).map((p) => createHash('sha1').update(p.jpeg).digest('hex'))).size;
      windows.push({ sent: seen / seconds, drawn: (anim.drawn - d0) / seconds, idle: idle() });
      const w = windows.at(-1);
      if (w.drawn >= 58 && w.idle >= 0.2 && w.sent >= 55) break;
    }
    const text = windows.map((w) => `${w.sent.toFixed(1)} of ${w.drawn.toFixed(1)} drawn, ${(100 * w.idle).toFixed(0)}% idle`).join('; ');
    console.log(`# distinct pictures a second: ${text}; load ${readFileSync('/proc/loadavg', 'utf8').split(' ')[0]}`);
    const roomy = windows.filter((w) => w.drawn >= 58 && w.idle >= 0.2);
    if (roomy.length) assert.ok(roomy.some((w) => w.sent >= 55), text);
    else t.diagnostic('the machine had no room in any window: the rate was not judged');

    anim.pause();
    await sleep(500);
    const still = pictures().length;
    await sleep(1500);
    assert.equal(pictures().length - still, 0, 'a still screen sends no picture');
  } finally {
    // Changes flow again before the share ends (see paintBeforeShare).
    anim.resume();
    await sleep(200);
    if (share) {
      share.ws.close();
      await share.ended;
    }
    anim.stop();
  }
});

test('the share ends within 100 ms of the page closing it, with nothing of it left', async (t) => {
  // The end is measured to the host's closing of the connection, which follows the
  // engine's stop. As with the rate, the time is judged on a try where the machine had
  // room (some CPU idle); up to three tries.
  const ends = [];
  for (let round = 0; round < 3; round++) {
    const threads = host.threads();
    const files = fds(host.pid);
    const clients = pipewireClientsOf(host.pid);
    await paintBeforeShare(['a02060', '60a020', '2060a0'][round]);
    const share = await start('monitor', '1');
    assert.equal((await share.replied)?.ok, true);
    background(['20a060', 'a06020', '6020a0'][round]);
    assert.ok(await waitFor(() => videoPictures(share).length > 0, 10000), 'pictures come');
    assert.equal(portalSessions().length, 1);
    assert.ok(pipewireClientsOf(host.pid) > clients, 'a PipeWire connection of its own while sharing');
    assert.equal(ourStreams(), 1);
    const idle = idleMeter();
    const closing = performance.now();
    share.ws.close();
    await share.ended;
    ends.push({ ms: performance.now() - closing, idle: idle() });
    assert.ok(await waitFor(() => portalSessions().length === 0, 3000), 'the portal session is gone');
    assert.ok(await waitFor(() => pipewireClientsOf(host.pid) <= clients, 3000), 'no PipeWire connection left');
    assert.equal(ourStreams(), 0, 'no stream left');
    assert.ok(await waitFor(() => host.threads() <= threads, 3000), `threads back to ${threads} (now ${host.threads()})`);
    assert.ok(await waitFor(() => fds(host.pid) <= files, 3000), `descriptors back to ${files} (now ${fds(host.pid)})`);
    if (ends.at(-1).ms <= 100) break;
  }
  const text = ends.map((e) => `${e.ms.toFixed(0)} ms (${(100 * e.idle).toFixed(0)}% idle)`).join(', ');
  console.log(`# ended ${text} after the page closed it`);
  const roomy = ends.filter((e) => e.idle >= 0.2);
  if (roomy.length) assert.ok(roomy.some((e) => e.ms <= 100), text);
  else t.diagnostic('the machine had no room in any try: the time was not judged');
});

// The box of the pixels that differ from a one-colour screen.
function differingBox(jpegBytes, hex) {
  const { width, height, data } = jpeg.decode(jpegBytes, { useTArray: true, maxResolutionInMP: 10 });
  const want = [0, 1, 2].map((i) => parseInt(hex.slice(i * 2, i * 2 + 2), 16));
  const box = { left: Infinity, top: Infinity, right: -1, bottom: -1 };
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      if (Math.abs(data[o] - want[0]) + Math.abs(data[o + 1] - want[1]) + Math.abs(data[o + 2] - want[2]) <= 60) continue;
      box.left = Math.min(box.left, x);
      box.top = Math.min(box.top, y);
      box.right = Math.max(box.right, x);
      box.bottom = Math.max(box.bottom, y);
    }
  }
  return box;
}

test('the pointer is in the picture where it lies', async () => {
  // The headless compositor has no input device of its own and shows no pointer without one.
  const pointer = await virtualPointer();
  await paintBeforeShare('406080');
  const share = await start('monitor', '1');
  try {
    assert.equal((await share.replied)?.ok, true);
    background('608040');
    assert.ok(await waitFor(() => videoPictures(share).length > 0 && near(lastColour(share).rgb, '608040'), 10000));
    for (const [x, y] of [[300, 400], [1500, 200], [1210, 905]]) {
      const before = videoPictures(share).length;
      await pointer.moveTo(x, y);
      assert.ok(await waitFor(() => videoPictures(share).length > before, 10000), `a picture after the move to ${x},${y}`);
      await sleep(300);
      const box = differingBox(videoPictures(share).at(-1).jpeg, '608040');
      const text = `pointer at ${x},${y}, drawn at ${JSON.stringify(box)}`;
      // The hot spot lies in the shape (an arrow's tip, a text cursor's middle).
      assert.ok(box.left - 4 <= x && x <= box.right + 4 && box.top - 4 <= y && y <= box.bottom + 4, text);
      assert.ok(box.right - box.left < 64 && box.bottom - box.top < 64, `only the pointer differs: ${text}`);
    }
  } finally {
    share.ws.close();
    await share.ended;
    pointer.close();
  }
});

// The host's own connections to the session bus (a share holds one).
const hostBusNames = () => execFileSync('busctl', ['--user', 'list', '--unique', '--no-legend'], { encoding: 'utf8' })
  .split('\n').map((l) => l.trim().split(/\s+/)).filter((f) => f[1] === String(host.pid)).map((f) => f[0]);

test('a Closed signal from another program on the bus leaves the share running', async () => {
  await paintBeforeShare('5070a0');
  const share = await start('monitor', '1');
  try {
    assert.equal((await share.replied)?.ok, true);
    background('a07050');
    assert.ok(await waitFor(() => videoPictures(share).length > 0 && near(lastColour(share).rgb, 'a07050'), 10000));
    const [session] = portalSessions();
    assert.ok(session, 'the share has a portal session');
    const forged = ['emit', session, 'org.freedesktop.portal.Session', 'Closed', 'a{sv}', '0'];
    // To everyone, and straight to each of the host's connections.
    execFileSync('busctl', ['--user', ...forged]);
    for (const name of hostBusNames()) execFileSync('busctl', ['--user', `--destination=${name}`, ...forged]);
    await sleep(500);
    assert.equal(share.closed, false, 'the share still runs');
    background('50a070');
    assert.ok(await waitFor(() => near(lastColour(share).rgb, '50a070'), 10000), 'pictures still come');
  } finally {
    share.ws.close();
    await share.ended;
  }
});

test('a turned output is shared upright, a flipped one unmirrored: the pointer lies where the desktop has it', async () => {
  // The wlroots back end copies the output as its panel holds it and says the turn only in
  // the transform metadata. The pointer (drawn in by the compositor) is the mark: a turn or
  // mirror left undone moves it.
  const marks = [[200, 300], [850, 1500]];
  try {
    for (const [transform, hex] of [['90', '7050a0'], ['flipped-90', 'a05070']]) {
      swaymsg('output', 'HEADLESS-1', 'transform', transform);
      const pointer = await virtualPointer({ width: 1080, height: 1920 });
      await paintBeforeShare(hex);
      const share = await start('monitor', '1');
      try {
        assert.equal((await share.replied)?.ok, true);
        background('203020');
        assert.ok(await waitFor(() => videoPictures(share).length > 0 && near(lastColour(share).rgb, '203020'), 10000),
          `${transform}: pictures come`);
        assert.deepEqual([lastColour(share).width, lastColour(share).height], [1080, 1920], `${transform}: upright size`);
        for (const [x, y] of marks) {
          const before = videoPictures(share).length;
          await pointer.moveTo(x, y);
          assert.ok(await waitFor(() => videoPictures(share).length > before, 10000), `${transform}: a picture after the move`);
          await sleep(300);
          const box = differingBox(videoPictures(share).at(-1).jpeg, '203020');
          const text = `${transform}: pointer at ${x},${y}, drawn at ${JSON.stringify(box)}`;
          assert.ok(box.left - 4 <= x && x <= box.right + 4 && box.top - 4 <= y && y <= box.bottom + 4, text);
          assert.ok(box.right - box.left < 64 && box.bottom - box.top < 64, text);
        }
      } finally {
        share.ws.close();
        await share.ended;
        pointer.close();
      }
    }
  } finally {
    swaymsg('output', 'HEADLESS-1', 'transform', 'normal');
    await paintBeforeShare('304050');
  }
});

// The back end's PipeWire node, the stream's source.
function backEndNode() {
  let id = null;
  let found = null;
  for (const line of execFileSync('pw-cli', ['ls', 'Node'], { encoding: 'utf8' }).split('\n')) {
    const m = /\bid (\d+),/.exec(line);
    if (m) id = m[1];
    if (line.includes('node.name = "xdg-desktop-portal-wlr"')) found = id;
  }
  return found;
}

test('the end of the stream ends the share', async () => {
  await paintBeforeShare('40a0a0');
  const share = await start('monitor', '1');
  assert.equal((await share.replied)?.ok, true);
  // The back end sends on damage only.
  background('a040a0');
  assert.ok(await waitFor(() => videoPictures(share).length > 0, 10000), 'pictures come');
  const node = backEndNode();
  assert.ok(node, 'the back end streams from a node');
  const logBefore = host.log().length;
  execFileSync('pw-cli', ['destroy', node]);
  assert.ok(await waitFor(() => share.closed, 5000), 'the connection closes when the stream ends');
  assert.ok(await waitFor(() => host.log().slice(logBefore).includes('tela fechada'), 2000));
  assert.ok(await waitFor(() => portalSessions().length === 0, 3000));
});

test('without a Wayland display the host never asks the portal', async () => {
  const display = process.env.WAYLAND_DISPLAY;
  await host.stop();
  host = null;
  delete process.env.WAYLAND_DISPLAY;
  const x11 = await startHost();
  try {
    const { reply } = await list();
    assert.ok(!JSON.stringify(reply).includes('o sistema pergunta'), JSON.stringify(reply));
    assert.equal(portalSessions().length, 0);
  } finally {
    await x11.stop();
    process.env.WAYLAND_DISPLAY = display;
  }
});
