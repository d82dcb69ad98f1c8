// The capture host on headless GNOME (scripts/wayland-kit --desktop gnome): gnome-shell 43
// (mutter) with xdg-desktop-portal-gnome. GNOME's chooser is a GTK dialog that no one
// answers here, so each share restores a choice kept beforehand in the portal's
// permission store, as the portal keeps one after a person chose (gnome_session.py); a
// share that asked would wait for the dialog, and its reply would not come.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, jpegColour, near, sleep, waitFor, repo } from '../integration/capture-helpers.mjs';
import { list, start } from './requests.mjs';

const session = (...args) => execFileSync('python3', [join(repo, 'tests/wayland/gnome_session.py'), ...args]);

// foot showing one colour, changed on demand (OSC 11 from a pipe the shell holds open);
// `args` give its size or full screen. No decorations: the window is its pixels alone.
async function colourWindow(title, hex, args) {
  const dir = mkdtempSync(join(tmpdir(), 'talvoro-colour-'));
  const pipe = join(dir, 'colour');
  execFileSync('mkfifo', [pipe]);
  const script = `printf '\\033[?25l'; exec 3<>'${pipe}'; while read c <&3; do [ -n "$c" ] && printf '\\033]11;#%s\\033\\\\' "$c"; done`;
  const child = spawn('foot', [`--title=${title}`, '-o', 'csd.preferred=none', '-o', `colors.background=${hex}`, ...args,
    'sh', '-c', script], { stdio: 'ignore' });
  // Mapped and drawn; the shares below wait for the picture itself.
  await sleep(1500);
  return {
    paint: (colour) => writeFileSync(pipe, `${colour}\n`),
    stop: () => { child.kill(); rmSync(dir, { recursive: true, force: true }); },
  };
}

const pictures = (share) => share.pictures.filter((p) => p.tag === 1);
const last = (share) => jpegColour(pictures(share).at(-1).jpeg);
const keptFile = () => join(host.dir, 'screencast-restore.json');
const kept = () => JSON.parse(readFileSync(keptFile(), 'utf8'));

// A share of a kept choice: it must start without anyone answering a dialog.
async function restoredShare(kind) {
  const share = await start(kind, '2');
  const reply = await Promise.race([share.replied, sleep(20000).then(() => 'no reply: the system asked')]);
  assert.equal(reply?.ok, true, `${kind}: ${JSON.stringify(reply)} ${host.log()}`);
  return share;
}

let host;
before(async () => { host = await startHost(); });
after(async () => { await host?.stop(); });

test('the list offers a screen and a window through the system\'s chooser', async () => {
  const { reply } = await list();
  assert.deepEqual(reply, {
    monitors: [{ asks: true, id: '1', name: 'Tela inteira (o sistema pergunta qual)' }],
    windows: [{ asks: true, id: '1', process: '', title: 'Janela (o sistema pergunta qual; sem som)' }],
  });
});

test('a window shares at its own size, not the monitor-sized picture GNOME draws it on, and its kept choice restores', async () => {
  const window = await colourWindow('talvoro-crop', '40c080', ['--window-size-pixels=640x360']);
  try {
    const token = randomUUID();
    session('keep-window', token, 'foot.desktop', 'talvoro-crop');
    writeFileSync(keptFile(), JSON.stringify({ window: token }));
    const { reply } = await list();
    assert.deepEqual(reply.windows.map((w) => w.title), ['Janela (o sistema pergunta qual; sem som)', 'Janela escolhida antes (sem som)']);
    for (const [round, hex] of [[1, 'c08040'], [2, '8040c0']]) {
      const share = await restoredShare('window');
      try {
        assert.ok(await waitFor(() => pictures(share).length > 0, 10000), `share ${round}: pictures come`);
        // A window's stream sends on the window's damage, and mutter drops a change that
        // comes while the stream is still settling: painted again until it shows.
        let shown = false;
        for (let i = 0; i < 4 && !shown; i++) {
          window.paint(i % 2 ? '202020' : hex);
          window.paint(hex);
          shown = await waitFor(() => near(last(share).rgb, hex), 2500);
        }
        assert.ok(shown, `share ${round}: the window's colour arrives (${pictures(share).length} pictures, the last ${JSON.stringify(last(share))})`);
        assert.deepEqual([last(share).width, last(share).height], [640, 360], `share ${round}: the window's size`);
      } finally {
        share.ws.close();
        await share.ended;
      }
      // The Start gave the next share's token (GNOME's portal gives the same one again).
      assert.match(kept().window ?? '', /\S/, `share ${round}: a kept choice for the next share`);
    }
  } finally {
    window.stop();
  }
});

test('a monitor share follows what a client draws', async () => {
  const screen = await colourWindow('talvoro-screen', '304050', ['--fullscreen']);
  try {
    const token = randomUUID();
    session('keep-monitor', token);
    writeFileSync(keptFile(), JSON.stringify({ monitor: token }));
    const share = await restoredShare('monitor');
    try {
      assert.ok(await waitFor(() => pictures(share).length > 0, 10000), 'pictures come');
      for (const hex of ['c02040', '20c040']) {
        screen.paint(hex);
        assert.ok(await waitFor(() => pictures(share).length > 0 && near(last(share).rgb, hex), 10000), `the screen turns ${hex}`);
      }
      assert.deepEqual([last(share).width, last(share).height], [1920, 1080]);
    } finally {
      share.ws.close();
      await share.ended;
    }
  } finally {
    screen.stop();
  }
});
