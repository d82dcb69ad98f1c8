// The capture host on headless KDE (scripts/wayland-kit --desktop kde): KWin 5.27 with
// xdg-desktop-portal-kde. The chooser is answered as a person would: its card clicked
// through KWin's fake input (kde_input.mjs) where KWin placed the dialog (a KWin script
// says where), "Share" pressed over AT-SPI (kde_chooser.py). KWin under --virtual never
// delivers a monitor stream's frame, so monitor shares are not run here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, jpegColour, sleep, waitFor, repo } from '../integration/capture-helpers.mjs';
import { list, start } from './requests.mjs';
import { clickAt } from './kde_input.mjs';

const kit = process.env.TALVORO_KIT_DIR;
const chooser = (...args) => execFileSync('python3', [join(repo, 'tests/wayland/kde_chooser.py'), ...args], { encoding: 'utf8' });
const busctl = (...args) => execFileSync('busctl', ['--user', ...args], { encoding: 'utf8' });

// Where KWin put the chooser's frame: a script prints it into KWin's log, asked again
// until the dialog is mapped (AT-SPI sees it a moment before).
let scripts = 0;
async function dialogFrame() {
  const log = () => readFileSync(join(kit, 'kwin.log'), 'utf8');
  for (let i = 0; i < 20; i++) {
    const marker = `talvoro-dialog-${++scripts}`;
    const file = join(kit, `${marker}.js`);
    writeFileSync(file, `workspace.clientList().forEach(function (c) {
  var g = c.frameGeometry;
  if (c.caption.indexOf('Screen Sharing') === 0) print('${marker} ' + g.x + ' ' + g.y + ' ' + g.width + ' ' + g.height);
});`);
    const id = busctl('call', 'org.kde.KWin', '/Scripting', 'org.kde.kwin.Scripting', 'loadScript', 'ss', file, marker)
      .trim().split(' ')[1];
    busctl('call', 'org.kde.KWin', `/${id}`, 'org.kde.kwin.Script', 'run');
    if (await waitFor(() => log().includes(`${marker} `), 500)) {
      const line = log().split('\n').findLast((l) => l.includes(`${marker} `));
      const [x, y, width, height] = line.split(`${marker} `)[1].split(' ').map(Number);
      return { x, y, width, height };
    }
  }
  throw new Error(`KWin did not say where the chooser is: ${log().slice(-400)}`);
}

async function answerChooser({ keep }) {
  const [cx, cy, clientWidth, clientHeight] = chooser('card').trim().split(' ').map(Number);
  const frame = await dialogFrame();
  // The frame adds the title bar above the dialog and a border of one width around it.
  const border = (frame.width - clientWidth) / 2;
  await clickAt(frame.x + border + cx, frame.y + frame.height - clientHeight - border + cy);
  if (keep) chooser('keep');
  chooser('share');
}

const pictures = (share) => share.pictures.filter((p) => p.tag === 1);
const last = (share) => jpegColour(pictures(share).at(-1).jpeg);

let host;
let window;
before(async () => {
  // weston's simple-shm: a 250x250 window without decorations (foot crashes under KWin 5.27).
  window = spawn('weston-simple-shm', [], { stdio: 'ignore' });
  await sleep(1000);
  host = await startHost();
});
after(async () => { await host?.stop(); window?.kill(); });

test('the list offers a screen and a window through the system\'s chooser', async () => {
  const { reply } = await list();
  assert.deepEqual(reply, {
    monitors: [{ asks: true, id: '1', name: 'Tela inteira (o sistema pergunta qual)' }],
    windows: [{ asks: true, id: '1', process: '', title: 'Janela (o sistema pergunta qual; sem som)' }],
  });
});

test('a window chosen in KDE\'s chooser shares at its own size, and its kept choice restores without asking', async () => {
  const share = await start('window', '1');
  try {
    await answerChooser({ keep: true });
    const answer = await Promise.race([share.replied, sleep(20000).then(() => 'no reply: the chooser was not answered')]);
    assert.equal(answer?.ok, true, `${JSON.stringify(answer)} ${host.log()}`);
    assert.ok(await waitFor(() => pictures(share).length > 2, 10000), 'pictures come');
    assert.deepEqual([last(share).width, last(share).height], [250, 250]);
  } finally {
    share.ws.close();
    await share.ended;
  }
  const { reply } = await list();
  assert.deepEqual(reply.windows.map((w) => w.title), ['Janela (o sistema pergunta qual; sem som)', 'Janela escolhida antes (sem som)']);
  const again = await start('window', '2');
  try {
    const answer = await Promise.race([again.replied, sleep(20000).then(() => 'no reply: the system asked')]);
    assert.equal(answer?.ok, true, JSON.stringify(answer));
    assert.ok(await waitFor(() => pictures(again).length > 2, 10000), 'pictures come');
    assert.deepEqual([last(again).width, last(again).height], [250, 250]);
  } finally {
    again.ws.close();
    await again.ended;
  }
});

test('monitor shares on KDE', (t) => {
  t.skip('not run here: KWin 5.27 under --virtual never delivers a monitor stream\'s frame (it records outputs only on a signal its virtual back end never emits)');
});
