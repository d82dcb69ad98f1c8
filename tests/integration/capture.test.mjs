// The capture host over a real WebSocket on a private X display: listing, thumbnails
// and share sessions with both video engines.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import jpeg from 'jpeg-js';
import {
  build, i420Picture, jpegColour, list, near, sleep, start, startHost, startWindows, vp8Header, waitFor,
} from './capture-helpers.mjs';

const HOST = join(build, 'talvoro-tela-host');
const SOFT_HOST = join(build, 'tela_soft_host');

const SOFT_PORT = 18773;
// One host of each kind for the whole run (see startHost).
let mainHost;
let softHost;
before(async () => {
  mainHost = await startHost(HOST);
  softHost = await startHost(SOFT_HOST, [String(SOFT_PORT)], SOFT_PORT);
});
after(async () => { await mainHost?.stop(); await softHost?.stop(); });

function closedWithoutMessage(share) {
  return share.ended.then(() => {
    assert.equal(share.reply, null, 'no message before the close');
    assert.equal(share.pictures.length, 0);
  });
}

describe('list connection', () => {
  let host;
  let win;
  const ids = {};
  before(async () => {
    host = mainHost;
    win = startWindows();
    const open = async (key, opts) => { ids[key] = String(await win.open(key, opts)); };
    // Enumeration order is creation order; the titles are listed by their UTF-8 bytes.
    await open('aba', { title: 'Ábaco', color: 'c03030', x: 20, y: 20 });
    await open('abc', { title: '\u00a0abc\u2003', color: '30c030', x: 60, y: 60 });
    await open('zeta', { title: 'Zeta', color: '3030c0', x: 100, y: 100 });
    await open('conf', { title: 'Configurações', color: 'c0c030', x: 140, y: 140 });
    await open('dup1', { title: 'Dup', color: '30c0c0', x: 180, y: 180 });
    await open('dup2', { title: 'Dup', color: 'c030c0', x: 220, y: 220 });
    await open('covered', { title: 'Coberta', color: 'e08000', x: 1000, y: 300, w: 500, h: 400 });
    await open('cover', { title: 'Capa', color: '0080e0', x: 980, y: 280, w: 600, h: 500 });
    // Not listed:
    await open('utility', { title: 'Utilitario', type: 'utility', x: 300, y: 300 });
    await open('small', { title: 'Pequena', w: 50, h: 50, x: 300, y: 600 });
    await open('spaces', { title: '   ', x: 320, y: 320 });
    await open('mini', { title: 'Minimizada', minimised: true, x: 340, y: 340 });
    await open('desk', { title: 'Outra mesa', desktop: 1, x: 360, y: 360 });
    await open('own', { title: 'Talvoro', pid: host.pid, x: 380, y: 380 });
  });
  after(async () => { await win?.close(); });

  test('lists the windows by title bytes and both monitors, then a thumbnail per source', async () => {
    const { reply, thumbs } = await list();
    assert.deepEqual(reply.windows.map((w) => w.title),
      ['Capa', 'Coberta', 'Configurações', 'Dup', 'Dup', 'Zeta', 'abc', 'Ábaco']);
    const dups = reply.windows.filter((w) => w.title === 'Dup').map((w) => w.id);
    assert.deepEqual(dups, [ids.dup1, ids.dup2]);
    for (const key of ['utility', 'small', 'spaces', 'mini', 'desk', 'own']) {
      assert.ok(!reply.windows.some((w) => w.id === ids[key]), `${key} is not listed`);
    }
    assert.ok(reply.windows.every((w) => w.process === 'test_window'));
    assert.deepEqual(reply.monitors.map((m) => m.id), ['1', '2']);
    assert.deepEqual(Object.keys(reply), ['monitors', 'windows']);

    // Windows in enumeration order, then the monitors.
    const order = ['aba', 'abc', 'zeta', 'conf', 'dup1', 'dup2', 'covered', 'cover'].map((k) => ids[k]);
    assert.deepEqual(thumbs.map((t) => t.id), [...order, '1', '2']);
    const colours = { aba: 'c03030', abc: '30c030', zeta: '3030c0', conf: 'c0c030', dup1: '30c0c0',
      dup2: 'c030c0', covered: 'e08000', cover: '0080e0' };
    for (const t of thumbs) {
      assert.deepEqual(Object.keys(t), ['id', 'image', 'kind', 'op']);
      assert.equal(t.op, 'thumb');
      const pic = jpegColour(Buffer.from(t.image, 'base64'));
      if (t.kind === 'monitor') {
        assert.deepEqual([pic.width, pic.height], [320, 180], 'a 1920x1080 monitor shrinks by 6');
        continue;
      }
      const key = Object.keys(ids).find((k) => ids[k] === t.id);
      assert.ok(near(pic.rgb, colours[key]), `${key}: ${pic.rgb}`);
      assert.ok(Math.max(pic.width, pic.height) <= 360);
    }
    // The default 400x300 client plus its frame is under 720 wide: step 2.
    const zeta = jpegColour(Buffer.from(thumbs.find((t) => t.id === ids.zeta).image, 'base64'));
    assert.ok(zeta.width >= 200 && zeta.width <= 210 && zeta.height >= 150 && zeta.height <= 170,
      `${zeta.width}x${zeta.height}`);
  });

  test('a client that closes after two thumbnails gets no more', async () => {
    const { thumbs } = await list({ closeAfter: 2 });
    assert.ok(thumbs.length >= 2);
    // The host keeps serving.
    const again = await list();
    assert.equal(again.thumbs.length, 10);
  });
});

describe('listing rules on X11', () => {
  let win;
  let dir;
  after(async () => { await win?.close(); if (dir) rmSync(dir, { recursive: true, force: true }); });

  test('vendor window types, titles that are not UTF-8, replaced executables', async () => {
    // The windows' program is deleted once running, as an upgrade replaces it.
    dir = mkdtempSync(join(tmpdir(), 'talvoro-win-'));
    const exe = join(dir, 'janelas_velhas');
    copyFileSync(join(build, 'test_window'), exe);
    win = startWindows(exe);
    const ids = {};
    const open = async (key, opts) => { ids[key] = String(await win.open(key, { x: 40, y: 40, ...opts })); };
    await open('normal', { title: 'Normal KDE', type: ['_KDE_NET_WM_WINDOW_TYPE_OVERRIDE', 'normal'] });
    await open('dialog', { title: 'Dialogo KDE', type: ['_KDE_NET_WM_WINDOW_TYPE_OVERRIDE', 'dialog'] });
    await open('vendor', { title: 'So KDE', type: ['_KDE_NET_WM_WINDOW_TYPE_OVERRIDE'] });
    await open('utility', { title: 'Utilitario KDE', type: ['_KDE_NET_WM_WINDOW_TYPE_OVERRIDE', 'utility', 'normal'] });
    await open('overlong', { title_hex: 'c0a0416263' });  // an overlong space, then "Abc"
    await open('surrogate', { title_hex: '41eda080' });
    rmSync(exe);
    const { reply } = await list();
    const listed = (key) => reply.windows.find((w) => w.id === ids[key]);
    for (const key of ['normal', 'dialog', 'vendor']) assert.ok(listed(key), `${key} is listed`);
    for (const key of ['utility', 'overlong', 'surrogate']) assert.ok(!listed(key), `${key} is not listed`);
    assert.equal(listed('normal').process, 'janelas_velhas');
  });
});

describe('thirty-one windows', () => {
  test('the last by title is not listed and gets no thumbnail', async () => {
    const win = startWindows();
    try {
      const ids = [];
      for (let i = 0; i < 31; i++) {
        ids.push(String(await win.open(`w${i}`, { title: `Janela ${String(30 - i).padStart(2, '0')}`, x: 20 + i * 10, y: 20 + i * 5, w: 200, h: 150 })));
      }
      const { reply, thumbs } = await list();
      assert.equal(reply.windows.length, 30);
      assert.equal(reply.windows[0].title, 'Janela 00');
      assert.equal(reply.windows.at(-1).title, 'Janela 29');
      assert.ok(!reply.windows.some((w) => w.id === ids[0]), '"Janela 30" is cut');
      assert.ok(!thumbs.some((t) => t.id === ids[0]));
      assert.equal(thumbs.length, 32);
    } finally {
      await win.close();
    }
  });
});

describe('share sessions (change-driven engine)', () => {
  let host;
  let win;
  before(async () => { host = mainHost; win = startWindows(); });
  after(async () => { await win?.close(); });

  test('a window share follows the window and ends when it closes', async () => {
    const id = String(await win.open('share', { title: 'Partilha', color: 'd02020', w: 640, h: 480, x: 100, y: 100 }));
    const share = await start('window', id);
    assert.deepEqual(await share.replied, { audio: false, ok: true });
    assert.ok(await waitFor(() => share.pictures.length > 0), 'a first picture');
    const first = jpegColour(share.pictures[0].jpeg);
    assert.equal(share.pictures[0].tag, 1);
    assert.ok(near(first.rgb, 'd02020'), String(first.rgb));
    await win.cmd({ op: 'color', key: 'share', color: '20d040' });
    assert.ok(await waitFor(() => {
      const last = share.pictures.at(-1);
      return near(jpegColour(last.jpeg).rgb, '20d040');
    }), 'the new colour arrives');
    await win.cmd({ op: 'close', key: 'share' });
    await Promise.race([share.ended, sleep(3000)]);
    assert.ok(share.closed, 'closing the window ends the session');
    assert.ok(await waitFor(() => host.log().includes('tela fechada')));
    assert.match(host.log(), /tela aberta kind=window audio=false\n/);
  });

  test('VP8 and raw I420 only for a client that asks: VP8 after a first JPEG, I420 from the first picture on, both of the JPEG\'s size with odd sides cut', async () => {
    const id = String(await win.open('vp8', { title: 'Video', color: '2050d0', w: 641, h: 481, x: 60, y: 40 }));
    const cases = [
      { name: 'asks for vp8', extra: { video: 'vp8' }, tags: [1, 3] },
      { name: 'asks for i420', extra: { video: 'i420' }, tags: [4] },
      { name: 'asks for nothing', extra: {}, tags: [1] },
      { name: 'asks for something else', extra: { video: 'VP8' }, tags: [1] },
      { name: 'asks for I420', extra: { video: 'I420' }, tags: [1] },
    ];
    const changes = [[1, '20d040'], [2, 'd04020']];
    const sizes = {};
    for (const c of cases) {
      const share = await start('window', id, { extra: c.extra });
      assert.deepEqual(await share.replied, { audio: false, ok: true }, c.name);
      assert.ok(await waitFor(() => share.pictures.length > 0), `${c.name}: a first picture`);
      if (c.tags.length > 1 || c.tags[0] !== 1) {
        // Two changes: for VP8 the key frame, then a frame that builds on it.
        for (const [n, color] of changes) {
          await win.cmd({ op: 'color', key: 'vp8', color });
          assert.ok(await waitFor(() => share.pictures.length > n), `${c.name}: picture ${n + 1}`);
        }
      }
      share.ws.close();
      await share.ended;
      assert.deepEqual([...new Set(share.pictures.map((p) => p.tag))], c.tags, c.name);
      assert.equal(share.pictures[0].tag, c.tags[0], `${c.name}: the first picture's form`);
      if (c.tags.includes(3)) {
        assert.ok(share.pictures.slice(1).every((p) => p.tag === 3), 'VP8 from the second picture on');
        const [first, ...rest] = share.pictures.slice(1).map((p) => vp8Header(p.jpeg));
        assert.equal(first.key, true, 'the first frame is a key frame');
        assert.ok(rest.some((h) => !h.key), 'a later frame builds on the earlier ones');
        sizes[c.name] = [first.width, first.height];
      } else if (c.tags.includes(4)) {
        const pictures = share.pictures.map((p) => i420Picture(p.jpeg));
        assert.ok(pictures.every((p) => p.exact), `${c.name}: the planes fill each message exactly`);
        assert.ok(near(pictures[0].rgb, '2050d0', 12), `${c.name}: first ${pictures[0].rgb}`);
        assert.ok(near(pictures.at(-1).rgb, changes.at(-1)[1], 12), `${c.name}: last ${pictures.at(-1).rgb}`);
        sizes[c.name] = [pictures[0].width, pictures[0].height];
      } else {
        const pic = jpegColour(share.pictures.at(-1).jpeg);
        sizes[c.name] = [pic.width, pic.height];
      }
      await win.cmd({ op: 'color', key: 'vp8', color: '2050d0' });
    }
    // The share includes the window manager's frame, so the JPEG's size is the reference.
    const jpegSize = sizes['asks for nothing'];
    assert.deepEqual(sizes['asks for something else'], jpegSize);
    assert.deepEqual(sizes['asks for I420'], jpegSize);
    for (const form of ['vp8', 'i420']) {
      assert.deepEqual(sizes[`asks for ${form}`], jpegSize.map((n) => n & ~1), `${form} ${sizes[`asks for ${form}`]}, JPEG ${jpegSize}`);
    }
    await win.cmd({ op: 'close', key: 'vp8' });
  });

  test('an animating 1280x720 window reaches 30 pictures a second, within 1920', async () => {
    const id = String(await win.open('anim', { title: 'Animada', animate: true, w: 1280, h: 720, x: 0, y: 0 }));
    const share = await start('window', id);
    // A refused or failed start used to pass through here and show up as 0 pictures/s.
    assert.deepEqual(await share.replied, { audio: false, ok: true }, host.log());
    assert.ok(await waitFor(() => share.pictures.length > 0), 'a first picture');
    // Counted by arrival time over a window that starts after the first picture, so a
    // slow start (engine, first encode) is not taken for a low rate.
    const from = share.pictures[0].at + 500;
    await waitFor(() => share.pictures.at(-1).at >= from + 2000 || share.closed, 10000);
    assert.ok(!share.closed, `the share ended early: ${host.log()}`);
    const rate = share.pictures.filter((p) => p.at >= from && p.at < from + 2000).length / 2;
    assert.ok(rate >= 30, `${rate} pictures/s`);
    const pic = jpegColour(share.pictures.at(-1).jpeg);
    assert.ok(pic.width <= 1920 && pic.height <= 1920);
    share.ws.close();
    await share.ended;
    await win.cmd({ op: 'close', key: 'anim' });
  });

  test('a monitor share streams that monitor', async () => {
    await win.open('right', { title: 'Direita', color: '8020c0', w: 1900, h: 1000, x: 1920, y: 0 });
    const share = await start('monitor', '2');
    assert.deepEqual(await share.replied, { audio: false, ok: true });
    assert.ok(await waitFor(() => share.pictures.length > 0));
    const pic = jpegColour(share.pictures.at(-1).jpeg);
    assert.deepEqual([pic.width, pic.height], [1920, 1080]);
    assert.ok(near(pic.rgb, '8020c0'), String(pic.rgb));
    share.ws.close();
    await share.ended;
    await win.cmd({ op: 'close', key: 'right' });
  });

  for (const kind of ['window', 'monitor']) {
    test(`the pointer is drawn where it lies in a ${kind} share, and a move of it alone makes a picture`, async () => {
      const id = String(await win.open('pointer', {
        title: 'Ponteiro', color: 'd02020', cursor: '20e020', w: 400, h: 300, x: 300, y: 200,
      }));
      const info = (wid) => execFileSync('xwininfo', ['-id', wid], { encoding: 'utf8' });
      const corner = (text) => ['X', 'Y'].map((a) => Number(new RegExp(`Absolute upper-left ${a}:\\s+(-?\\d+)`).exec(text)[1]));
      // The picture is the frame: the pointer's place in it is relative to the frame.
      const root = /Window id: (0x[0-9a-f]+)/.exec(execFileSync('xwininfo', ['-root'], { encoding: 'utf8' }))[1];
      let frame = id;
      for (;;) {
        const parent = /Parent window id: (0x[0-9a-f]+)/.exec(execFileSync('xwininfo', ['-tree', '-id', frame], { encoding: 'utf8' }))[1];
        if (parent === root) break;
        frame = parent;
      }
      // A window's picture is its frame; monitor 1's starts at the screen's corner.
      const [fx, fy] = kind === 'window' ? corner(info(frame)) : [0, 0];
      const [cx, cy] = corner(info(id));
      // The bounding box of the cursor's green block in a picture, or null.
      const block = (bytes) => {
        const { width, height, data } = jpeg.decode(bytes, { useTArray: true, formatAsRGBA: true });
        let box = null;
        for (let y = 0; y < height; y++) {
          for (let x = 0; x < width; x++) {
            const o = (y * width + x) * 4;
            if (data[o + 1] > 160 && data[o] < 110 && data[o + 2] < 110) {
              box ??= { x0: x, y0: y, x1: x, y1: y };
              box.x0 = Math.min(box.x0, x); box.y0 = Math.min(box.y0, y);
              box.x1 = Math.max(box.x1, x); box.y1 = Math.max(box.y1, y);
            }
          }
        }
        return box;
      };
      const at = (b, x, y) => b && Math.abs(b.x0 - x) <= 2 && Math.abs(b.y0 - y) <= 2 &&
        Math.abs(b.x1 - b.x0 - 15) <= 2 && Math.abs(b.y1 - b.y0 - 15) <= 2;
      execFileSync('xdotool', ['mousemove', String(cx + 40), String(cy + 40)]);
      const share = await start(kind, kind === 'window' ? id : '1');
      assert.deepEqual(await share.replied, { audio: false, ok: true });
      const last = () => share.pictures.at(-1).jpeg;
      assert.ok(await waitFor(() => share.pictures.length > 0 && at(block(last()), cx + 40 - fx, cy + 40 - fy)),
        share.pictures.length ? JSON.stringify(block(last())) : 'no picture');
      // The window stays as it is: only the pointer moves.
      const count = share.pictures.length;
      execFileSync('xdotool', ['mousemove', String(cx + 330), String(cy + 250)]);
      assert.ok(await waitFor(() => at(block(last()), cx + 330 - fx, cy + 250 - fy)), JSON.stringify(block(last())));
      assert.ok(share.pictures.length > count);
      // Off the source, the pointer is in none of its pictures.
      execFileSync('xdotool', ['mousemove', String(kind === 'window' ? cx + 600 : 2500), String(cy + 100)]);
      assert.ok(await waitFor(() => block(last()) === null));
      share.ws.close();
      await share.ended;
      await win.cmd({ op: 'close', key: 'pointer' });
    });
  }

  test('a window share goes on when the window manager gives the window a new frame', async () => {
    const id = String(await win.open('reframe', { title: 'Novo quadro', color: 'd02020', x: 100, y: 100 }));
    const share = await start('window', id);
    assert.deepEqual(await share.replied, { audio: false, ok: true });
    assert.ok(await waitFor(() => share.pictures.length > 0 && near(jpegColour(share.pictures.at(-1).jpeg).rgb, 'd02020')));
    await win.cmd({ op: 'remap', key: 'reframe' });
    await win.cmd({ op: 'color', key: 'reframe', color: '20d040' });
    assert.ok(await waitFor(() => near(jpegColour(share.pictures.at(-1).jpeg).rgb, '20d040')),
      'pictures of the new frame arrive');
    assert.ok(!share.closed);
    share.ws.close();
    await share.ended;
    await win.cmd({ op: 'close', key: 'reframe' });
  });

  test('a second start ends the first', async () => {
    const id = String(await win.open('twice', { title: 'Duas vezes', animate: true, x: 50, y: 50 }));
    const first = await start('window', id);
    assert.deepEqual(await first.replied, { audio: false, ok: true }, host.log());
    const second = await start('window', id);
    assert.deepEqual(await second.replied, { audio: false, ok: true }, host.log());
    await Promise.race([first.ended, sleep(3000)]);
    assert.ok(first.closed);
    assert.ok(await waitFor(() => second.pictures.length > 0));
    second.ws.close();
    await second.ended;
    await win.cmd({ op: 'close', key: 'twice' });
  });

  test('a client that stops reading keeps the host memory flat', async () => {
    const id = String(await win.open('flood', { title: 'Cheia', animate: true, w: 1280, h: 720, x: 0, y: 0 }));
    // A window the window manager has not taken yet is no candidate, and its start is closed
    // unanswered: ask again until it is.
    let share = await start('window', id);
    for (let i = 0; i < 20 && (await share.replied) === null; i++) {
      await sleep(100);
      share = await start('window', id);
    }
    assert.deepEqual(await share.replied, { audio: false, ok: true }, host.log());
    await sleep(500);
    share.ws._socket.pause();
    await sleep(1000);
    const before = host.rss();
    await sleep(3000);
    const grown = host.rss() - before;
    share.ws._socket.resume();
    share.ws.close();
    await share.ended;
    await win.cmd({ op: 'close', key: 'flood' });
    assert.ok(grown < 20000, `RSS grew by ${grown} kB`);
  });
});

// Both monitor engines follow the screen: the display number, a new size, a monitor gone.
for (const engine of ['change', 'soft']) {
  describe(`a monitor share follows the screen (${engine} engine)`, () => {
    let host;
    let win;
    before(async () => { host = engine === 'soft' ? softHost : mainHost; win = startWindows(); });
    after(async () => { await win?.close(); });

    test('its display number, a new size, and the end when it is gone', async () => {
      const xrandr = (...args) => execFileSync('xrandr', args);
      const restore = () => {
        xrandr('--delmonitor', 'MON-RIGHT');
        xrandr('--delmonitor', 'MON-LEFT');
        xrandr('--setmonitor', '*MON-LEFT', '1920/508x1080/286+0+0', 'screen');
        xrandr('--setmonitor', 'MON-RIGHT', '1920/508x1080/286+1920+0', 'none');
      };
      const port = host.port;
      await win.open('l', { title: 'Esquerda', color: 'c08020', w: 1900, h: 1000, x: 0, y: 0 });
      await win.open('r', { title: 'Direita', color: '8020c0', w: 1900, h: 1000, x: 1920, y: 0 });
      const last = (share) => jpegColour(share.pictures.at(-1).jpeg);
      try {
        const one = await start('monitor', '1', { port });
        assert.deepEqual(await one.replied, { audio: false, ok: true });
        assert.ok(await waitFor(() => one.pictures.length > 0 && near(last(one).rgb, 'c08020')));
        // A mode change: the share goes on at the new size.
        xrandr('--delmonitor', 'MON-LEFT');
        xrandr('--setmonitor', '*MON-LEFT', '1280/339x720/191+0+0', 'screen');
        assert.ok(await waitFor(() => last(one).width === 1280 && last(one).height === 720),
          `${last(one).width}x${last(one).height}`);
        assert.ok(near(last(one).rgb, 'c08020'), String(last(one).rgb));
        // Without the left monitor, display number 1 is the right one.
        xrandr('--delmonitor', 'MON-LEFT');
        assert.ok(await waitFor(() => near(last(one).rgb, '8020c0') && last(one).width === 1920), 'the share moved');
        assert.ok(!one.closed);
        one.ws.close();
        await one.ended;
        restore();

        const two = await start('monitor', '2', { port });
        assert.deepEqual(await two.replied, { audio: false, ok: true });
        assert.ok(await waitFor(() => two.pictures.length > 0));
        xrandr('--delmonitor', 'MON-RIGHT');
        await Promise.race([two.ended, sleep(3000)]);
        assert.ok(two.closed, 'a monitor that is gone ends the share');
        assert.ok(await waitFor(() => host.log().endsWith('tela fechada\n')));
      } finally {
        restore();
        await win.cmd({ op: 'close', key: 'l' });
        await win.cmd({ op: 'close', key: 'r' });
      }
    });
  });
}

// Ids the sessions refuse, for both engines: "closed" means the connection closes with
// no message; "failed" is the start reply with ok false.
const refusals = [
  { kind: 'monitor', id: 'abc', change: 'closed', soft: 'failed' },
  { kind: 'monitor', id: '0', change: 'closed', soft: 'failed' },
  { kind: 'monitor', id: '3', change: 'closed', soft: 'failed' },
  { kind: 'monitor', id: '-1', change: 'closed', soft: 'failed' },
  { kind: 'window', id: '', change: 'closed', soft: 'failed' },
  { kind: 'Monitor', id: '1x', change: 'closed', soft: 'failed' },
  { kind: 'window', id: '18446744073709551616', change: 'closed', soft: 'failed' },
  { kind: 'window', id: '12345', change: 'closed', soft: 'started' },
];

for (const engine of ['change', 'soft']) {
  describe(`refused ids (${engine} engine)`, () => {
    let host;
    before(() => { host = engine === 'soft' ? softHost : mainHost; });
    for (const c of refusals) {
      test(`${c.kind} "${c.id}" is ${c[engine]}`, async () => {
        const share = await start(c.kind, c.id, { port: host.port });
        if (c[engine] === 'closed') {
          await closedWithoutMessage(share);
        } else if (c[engine] === 'failed') {
          assert.deepEqual(await share.replied, { error: 'a captura do Windows nao abriu', ok: false });
          await share.ended;
        } else {
          assert.deepEqual(await share.replied, { audio: false, ok: true });
          await sleep(200);
          assert.equal(share.pictures.length, 0, 'nothing to grab');
          share.ws.close();
          await share.ended;
        }
      });
    }
    if (engine === 'soft') {
      test('soft engines log their refusals and their start', async () => {
        assert.ok(await waitFor(() => host.log().includes('tela soft: monitor invalido')));
        assert.match(host.log(), /tela soft: janela invalida\n/);
        assert.match(host.log(), /tela soft: Failed to find the specified monitor\.\n/);
        assert.match(host.log(), /tela soft: The monitor index must be greater than zero\.\n/);
      });
    } else {
      test('the refusals are logged as "tela: {}"', async () => {
        const log = host.log();
        for (const text of ['monitor invalido', 'janela invalida', 'janela sumiu',
          'Failed to find the specified monitor.', 'The monitor index must be greater than zero.']) {
          assert.ok(log.includes(`tela: ${text}\n`), text);
        }
      });
    }
  });
}

describe('soft engines stream', () => {
  let host;
  let win;
  before(async () => { host = softHost; win = startWindows(); });
  after(async () => { await win?.close(); });

  test('a window share follows the window; a closed window only stops the pictures', async () => {
    const id = String(await win.open('soft', { title: 'Macia', color: '20a0a0', x: 100, y: 100 }));
    const share = await start('window', id, { port: SOFT_PORT });
    assert.deepEqual(await share.replied, { audio: false, ok: true });
    assert.ok(await waitFor(() => share.pictures.length > 0 && near(jpegColour(share.pictures.at(-1).jpeg).rgb, '20a0a0')));
    await win.cmd({ op: 'color', key: 'soft', color: 'a0a020' });
    assert.ok(await waitFor(() => near(jpegColour(share.pictures.at(-1).jpeg).rgb, 'a0a020')));
    await win.cmd({ op: 'close', key: 'soft' });
    await sleep(300);
    const count = share.pictures.length;
    await sleep(500);
    assert.ok(!share.closed, 'the soft window engine never ends by itself');
    assert.ok(share.pictures.length - count <= 1);
    share.ws.close();
    await share.ended;
    assert.match(host.log(), /tela soft=gdi \(sem caixa amarela\)\n/);
  });

  test('a monitor share streams that monitor', async () => {
    await win.open('left', { title: 'Esquerda', color: 'c08020', w: 1900, h: 1000, x: 0, y: 0 });
    const share = await start('monitor', '+1', { port: SOFT_PORT });
    assert.deepEqual(await share.replied, { audio: false, ok: true });
    assert.ok(await waitFor(() => share.pictures.length > 0));
    const pic = jpegColour(share.pictures.at(-1).jpeg);
    assert.deepEqual([pic.width, pic.height], [1920, 1080]);
    assert.ok(near(pic.rgb, 'c08020'), String(pic.rgb));
    share.ws.close();
    await share.ended;
    assert.match(host.log(), /tela soft=dxgi \(sem caixa amarela\)\n/);
  });
});
