// The capture host on a headless Wayland desktop (scripts/wayland-kit --chooser-script):
// the list from the ScreenCast portal, monitor shares over PipeWire, the restore token,
// the chooser's refusal and the stream's end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, list, start, jpegColour, near, sleep, waitFor } from '../integration/capture-helpers.mjs';

const kit = process.env.TALVORO_KIT_DIR;
const choiceFile = process.env.TALVORO_KIT_CHOICE;
const chooserLog = process.env.TALVORO_KIT_CHOOSER_LOG;

const swaymsg = (...args) => execFileSync('swaymsg', args, { encoding: 'utf8' });
const choose = (answer) => writeFileSync(choiceFile, `${answer}\n`);
const timesAsked = () => readFileSync(chooserLog, 'utf8').split('\n').filter(Boolean).length;
const windows = () => JSON.stringify(JSON.parse(swaymsg('-t', 'get_tree', '-r')));

// A client that fills HEADLESS-1 with one colour, changed at once on demand: foot in
// full screen, its text cursor hidden, its background set by OSC 11 from a pipe.
async function colourClient() {
  const dir = mkdtempSync(join(tmpdir(), 'talvoro-colour-'));
  const pipe = join(dir, 'colour');
  execFileSync('mkfifo', [pipe]);
  const script = `printf '\\033[?25l'; while :; do read c < '${pipe}'; printf '\\033]11;#%s\\033\\\\' "$c"; done`;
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
  assert.deepEqual(reply, { monitors: [{ id: '1', name: 'Tela inteira (o sistema pergunta qual)' }], windows: [] });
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
    { id: '1', name: 'Tela inteira (o sistema pergunta qual)' }, { id: '2', name: 'Tela escolhida antes' }]);
  assert.deepEqual(thumbs.map((t) => [t.kind, t.id]), [['monitor', '2']], 'the restored entry shows its last picture');

  await paintBeforeShare('a0a020');
  const asked = timesAsked();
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
