// The capture host on a bare display kit: without a window manager (the window list
// comes from the root's children), under twm (a manager that reparents but lists no
// clients: the list comes from the clients below its frames), without MIT-SHM (every
// picture is read with XGetImage, and share sessions take the soft engines) or without
// DAMAGE (the soft engines, and the monitor engine polls). run-capture runs this file
// once on each kind of kit; the kit says which it is in TALVORO_KIT_WM / TALVORO_KIT_SHM /
// TALVORO_KIT_DAMAGE.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { jpegColour, list, near, start, startHost, startWindows, waitFor } from './capture-helpers.mjs';

const wm = process.env.TALVORO_KIT_WM !== 'no';
const twm = process.env.TALVORO_KIT_WM === 'twm';
const shm = process.env.TALVORO_KIT_SHM !== 'no';
const damage = process.env.TALVORO_KIT_DAMAGE !== 'no';
// The change-driven engine needs both.
const soft = !shm || !damage;

let host;
let win;
const ids = {};
const colours = {
  left: 'c08020', covered: '20a060', cover: '6040c0', right: 'a02060',
};
before(async () => {
  host = await startHost();
  win = startWindows();
  const open = async (key, opts) => { ids[key] = String(await win.open(key, opts)); };
  // Listed, in creation order (the root's stacking order without a manager).
  await open('left', { title: 'Esquerda', color: colours.left, x: 0, y: 0, w: 1900, h: 1000 });
  // The middle of the covered window lies under the cover; both keep off the middle of
  // monitor 1, whose thumbnail must show the window below them.
  await open('covered', { title: 'Coberta', color: colours.covered, x: 50, y: 100, w: 400, h: 300 });
  await open('cover', { title: 'Capa', color: colours.cover, x: 150, y: 150, w: 400, h: 300 });
  await open('right', { title: 'Direita', color: colours.right, x: 1920, y: 0, w: 1900, h: 1000 });
  // Not listed on any kit: a tool window, a window never mapped, a menu-like window.
  await open('utility', { title: 'Utilitario', type: 'utility', x: 200, y: 600 });
  await open('unmapped', { title: 'Escondida', unmapped: true, x: 220, y: 620 });
  await open('override', { title: 'Menu', override: true, x: 2200, y: 600 });
});
after(async () => { await win?.close(); await host?.stop(); });

const picture = (t) => jpegColour(Buffer.from(t.image, 'base64'));

describe(`bare display (window manager: ${process.env.TALVORO_KIT_WM}, MIT-SHM: ${shm}, DAMAGE: ${damage})`, () => {
  test('lists the windows and both monitors; every thumbnail shows its source', async () => {
    const { reply, thumbs } = await list();
    assert.deepEqual(reply.windows.map((w) => w.title), ['Capa', 'Coberta', 'Direita', 'Esquerda']);
    assert.deepEqual(reply.windows.map((w) => w.id), ['cover', 'covered', 'right', 'left'].map((k) => ids[k]));
    assert.ok(reply.windows.every((w) => w.process === 'test_window'));
    assert.deepEqual(reply.monitors.map((m) => m.id), ['1', '2']);
    if (twm) {
      // The listed windows are the clients, below the frames that twm gave them.
      const root = /Window id: (0x[0-9a-f]+)/.exec(execFileSync('xwininfo', ['-root'], { encoding: 'utf8' }))[1];
      for (const w of reply.windows) {
        const tree = execFileSync('xwininfo', ['-tree', '-id', w.id], { encoding: 'utf8' });
        assert.notEqual(/Parent window id: (0x[0-9a-f]+)/.exec(tree)[1], root, `${w.title} has a frame`);
      }
    }

    const order = ['left', 'covered', 'cover', 'right'].map((k) => ids[k]);
    assert.deepEqual(thumbs.map((t) => t.id), [...order, '1', '2']);
    for (const key of ['left', 'covered', 'cover', 'right']) {
      // The covered window too: its own content, not the window above it.
      const pic = picture(thumbs.find((t) => t.id === ids[key]));
      assert.ok(near(pic.rgb, colours[key]), `${key}: ${pic.rgb}`);
    }
    for (const [id, key] of [['1', 'left'], ['2', 'right']]) {
      const pic = picture(thumbs.find((t) => t.id === id));
      assert.deepEqual([pic.width, pic.height], [320, 180]);
      assert.ok(near(pic.rgb, colours[key]), `monitor ${id}: ${pic.rgb}`);
    }
  });

  test('a window share shows the window and follows its colour', async () => {
    const share = await start('window', ids.covered);
    assert.deepEqual(await share.replied, { audio: false, ok: true });
    const last = () => jpegColour(share.pictures.at(-1).jpeg);
    assert.ok(await waitFor(() => share.pictures.length > 0 && near(last().rgb, colours.covered)),
      share.pictures.length ? String(last().rgb) : 'no picture');
    // With a manager the picture is the frame, decorations included.
    if (wm) assert.ok(last().width >= 400 && last().height >= 300);
    else assert.deepEqual([last().width, last().height], [400, 300]);
    await win.cmd({ op: 'color', key: 'covered', color: 'e0e020' });
    assert.ok(await waitFor(() => near(last().rgb, 'e0e020')), String(last().rgb));
    await win.cmd({ op: 'color', key: 'covered', color: colours.covered });
    share.ws.close();
    await share.ended;
    // Without MIT-SHM or DAMAGE the change-driven engine is not offered: the soft one streams.
    assert.equal(/tela soft=gdi/.test(host.log()), soft);
  });

  test('a monitor share streams that monitor and follows its changes', async () => {
    const share = await start('monitor', '2');
    assert.deepEqual(await share.replied, { audio: false, ok: true });
    assert.ok(await waitFor(() => share.pictures.length > 0));
    const pic = jpegColour(share.pictures.at(-1).jpeg);
    assert.deepEqual([pic.width, pic.height], [1920, 1080]);
    assert.ok(near(pic.rgb, colours.right), String(pic.rgb));
    // Seen without DAMAGE too: the soft monitor engine then polls.
    await win.cmd({ op: 'color', key: 'right', color: '20e0e0' });
    const last = () => jpegColour(share.pictures.at(-1).jpeg);
    assert.ok(await waitFor(() => near(last().rgb, '20e0e0')), String(last().rgb));
    await win.cmd({ op: 'color', key: 'right', color: colours.right });
    share.ws.close();
    await share.ended;
    assert.equal(/tela soft=dxgi/.test(host.log()), soft);
  });
});
