// The real program (build/talvoro) on the kit's headless Wayland desktop, with no X display: the
// room, the title bar's system move and the maximise button through the compositor, the tray
// through the desktop's status-notifier service, and a share through the system's chooser.
// Looked at from the compositor's side (swaymsg), driven over the program's DevTools port, with
// pointer input from a virtual pointer of the compositor's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import * as L from '../shell/lib.mjs';
import { virtualPointer } from './pointer.mjs';

const SYSTEM_ASKS = 'Tela inteira (o sistema pergunta qual)';
const SWAY_BACKGROUND = [0x20, 0x30, 0x40];

const swaymsg = (...args) => execFileSync('swaymsg', args, { encoding: 'utf8' });
const busctl = (...args) => execFileSync('busctl', ['--user', ...args], { encoding: 'utf8' });

// The compositor's views of a process: [{ app_id, name, shell, rect, visible, floating }].
function views(pid) {
  const out = [];
  const walk = (n, floating) => {
    if (n.pid === pid) out.push({ app_id: n.app_id, name: n.name, shell: n.shell, rect: n.rect, visible: n.visible, floating });
    for (const c of n.nodes || []) walk(c, floating);
    for (const c of n.floating_nodes || []) walk(c, true);
  };
  walk(JSON.parse(swaymsg('-t', 'get_tree', '-r')), false);
  return out;
}
const shownView = (pid) => views(pid).find((v) => v.visible) || null;

let room;
before(async () => {
  assert.ok(process.env.WAYLAND_DISPLAY && process.env.SWAYSOCK, 'run under scripts/wayland-kit');
  room = await L.serveRoom('127.0.0.1');
  // A stacking desktop's window: the program's floats, so the compositor moves it on request.
  swaymsg('for_window [app_id="talvoro"] floating enable');
});
after(async () => { await room?.close(); });

const settings = (startMode = 'off') => ({ server_url: room.url, start_mode: startMode, audio_device: '' });
// The session bus the kit gives (the library keeps it from X11 starts).
const startOnWayland = (t, opts = {}) => L.start(t, {
  settings: settings(opts.startMode),
  ...opts,
  env: { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS, ...(opts.env || {}) },
});

// Where an element of the shell page lies on the screen, for a window at `rect`.
async function onScreen(app, rect, selector) {
  const r = await app.page.evaluate((s) => {
    const b = document.querySelector(s).getBoundingClientRect();
    return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
  }, selector);
  return { x: rect.x + r.x, y: rect.y + r.y };
}

test('starts natively on Wayland with no X display, and shows the room, whatever the session says of itself', L.GROUP, async (t) => {
  assert.equal(process.env.DISPLAY, undefined, 'the kit gives no X display');
  const sessions = [
    { what: 'a Wayland session', env: {} },
    { what: 'no session type given', env: { XDG_SESSION_TYPE: '' } },
    // Earlier Qt 6 took X11 on GNOME even where the session type was Wayland.
    { what: 'GNOME', env: { XDG_CURRENT_DESKTOP: 'GNOME', XDG_SESSION_DESKTOP: 'gnome' } },
  ];
  for (const { what, env } of sessions) {
    await t.test(what, async (tt) => {
      const app = await startOnWayland(tt, { env: { ...env, QT_LOGGING_RULES: 'qt.scenegraph.general=true' } });
      const environ = fs.readFileSync(`/proc/${app.pid}/environ`, 'latin1').split('\0');
      assert.ok(!environ.some((e) => e.startsWith('DISPLAY=')), 'no X display in its environment');
      const view = await L.until(() => shownView(app.pid), { what: 'the window in the compositor' });
      assert.deepEqual([view.app_id, view.name, view.shell], ['talvoro', 'Talvoro', 'xdg_shell'], 'a Wayland window of its own');
      const roomFrame = await L.frameAt(app, room.url, 'room');
      assert.match(await roomFrame.evaluate(() => document.body.innerText), /Compartilhar tela/);
      if (!fs.existsSync('/dev/dri')) {
        // No GPU: OpenGL would be emulated on the CPU, so Qt's software scene graph composes the page.
        assert.match(app.output(), /Loading backend software/, 'the software scene graph');
      }
      await L.stop(app);
    });
  }
});

test('the title bar moves the window through the compositor; its buttons do not', L.GROUP, async (t) => {
  const app = await startOnWayland(t);
  const first = await L.until(() => shownView(app.pid), { what: 'the window in the compositor' });
  assert.ok(first.floating, 'floating, as on a stacking desktop');
  await L.frameAt(app, room.url, 'room');
  const pointer = await virtualPointer();
  t.after(() => pointer.close());
  const cases = [
    { what: 'the drag region', selector: '.bar .drag', moves: true },
    { what: 'the settings button', selector: '#settings', moves: false },
  ];
  for (const { what, selector, moves } of cases) {
    const before = shownView(app.pid).rect;
    const from = await onScreen(app, before, selector);
    const by = { x: -90, y: 120 };
    // Over the window a moment before the press: the program takes its new pointer device
    // from the seat, and only then is the pointer's entry told.
    await pointer.moveTo(from.x - 5, from.y);
    await L.sleep(300);
    await pointer.moveTo(from.x, from.y);
    await L.sleep(100);
    await pointer.press();
    // The move starts on the page's answer to the press, over the bridge.
    await L.sleep(300);
    for (let i = 1; i <= 10; i++) await pointer.moveTo(from.x + (by.x * i) / 10, from.y + (by.y * i) / 10);
    await L.sleep(200);
    await pointer.release();
    const want = moves ? { ...before, x: before.x + by.x, y: before.y + by.y } : before;
    await L.until(() => {
      const r = shownView(app.pid).rect;
      return r.x === want.x && r.y === want.y;
    }, { what: `the window after a drag on ${what}`, timeout: 5000 })
      .catch((e) => assert.fail(`${e.message}: at ${JSON.stringify(shownView(app.pid).rect)}, want ${JSON.stringify(want)}`));
    await L.sleep(moves ? 0 : 500);
    assert.deepEqual(shownView(app.pid).rect, want, what);
    // The settings overlay the button opened, closed again.
    await app.page.evaluate(() => { const c = document.getElementById('config'); if (!c.hidden) document.getElementById('config-close').click(); });
  }
});

// A stacking compositor that maximises on request: sway, a tiling one, refuses every maximise.
async function startWeston(t) {
  const socket = `talvoro-weston-${process.pid}`;
  const child = spawn('weston', ['--backend=headless-backend.so', '--use-pixman', '--width=1920', '--height=1080',
    `--socket=${socket}`, '--idle-time=0'], { stdio: 'ignore' });
  const exited = new Promise((r) => child.once('exit', r));
  t.after(async () => { child.kill(); await exited; });
  const file = path.join(process.env.XDG_RUNTIME_DIR, socket);
  await L.until(() => fs.existsSync(file), { what: 'weston' });
  // Its shell's panel comes up a moment after the socket.
  await L.sleep(1000);
  return socket;
}

test('the maximise button maximises and restores the window through the compositor', L.GROUP, async (t) => {
  const socket = await startWeston(t);
  const app = await startOnWayland(t, { env: { WAYLAND_DISPLAY: socket } });
  await L.frameAt(app, room.url, 'room');
  const size = () => app.page.evaluate(() => [window.innerWidth, window.innerHeight]);
  const state = async () => (await L.invoke(app.page, 'plugin:window|is_maximized')).ok;
  const label = () => app.page.evaluate(() => document.getElementById('max').getAttribute('aria-label'));
  // The page's button as the page sees a click: what is under test is the compositor's part.
  const press = () => app.page.evaluate(() => document.getElementById('max').click());
  await L.until(async () => (await size())[0] === 1500, { what: 'the window at its first size' });
  assert.deepEqual(await size(), [1500, 800]);

  await press();
  // The size is the compositor's: only its configure gives the window its output's width.
  const spread = await L.until(async () => {
    const s = await size();
    return s[0] === 1920 && (await state()) ? s : null;
  }, { what: 'the maximised window', timeout: 10000 });
  assert.ok(spread[1] > 1000 && spread[1] <= 1080, `maximised to ${spread}: the output less its panel`);
  assert.equal(await label(), 'Restaurar');

  await press();
  await L.until(async () => {
    const s = await size();
    return s[0] === 1500 && s[1] === 800 && !(await state());
  }, { what: 'the restored window', timeout: 10000 });
  assert.equal(await label(), 'Maximizar');
});

// The fake status-notifier service of build/: resolves { items (a promise of the first item), stop }.
async function startWatcher(t) {
  const child = spawn(path.join(L.BUILD, 'status_notifier_watcher'), [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((r) => child.once('exit', r));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill();
    await exited;
  };
  t.after(stop);
  const lines = readline.createInterface({ input: child.stdout });
  let ready;
  let item;
  const isReady = new Promise((r) => { ready = r; });
  const firstItem = new Promise((r) => { item = r; });
  lines.on('line', (line) => {
    if (line === 'ready') ready();
    const m = /^item (\S+) (\S+)$/.exec(line);
    if (m) item({ service: m[1], path: m[2] });
  });
  await Promise.race([isReady, exited.then(() => assert.fail('the status-notifier service ended'))]);
  return { firstItem, stop };
}

const hiddenFor = async (app, ms) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    assert.equal(shownView(app.pid), null, 'the window showed');
    await L.sleep(200);
  }
};

test('--minimizado waits in the status-notifier tray, there from the start or a moment later; activating shows the window', L.GROUP, async (t) => {
  for (const late of [false, true]) {
    await t.test(late ? 'the service comes after the program' : 'the service is there first', async (tt) => {
      let watcher = late ? null : await startWatcher(tt);
      const app = await startOnWayland(tt, { startMode: 'minimizado', args: ['--minimizado'] });
      if (late) {
        await L.sleep(300);
        watcher = await startWatcher(tt);
      }
      const item = await Promise.race([watcher.firstItem, L.sleep(15000).then(() => null)]);
      assert.ok(item, 'our item registers with the service');
      await hiddenFor(app, 3000);
      busctl('call', item.service, item.path, 'org.kde.StatusNotifierItem', 'Activate', 'ii', '0', '0');
      const view = await L.until(() => shownView(app.pid), { what: 'the window after Activate' });
      assert.equal(view.name, 'Talvoro');
      await watcher.stop();
    });
  }
});

test('a panel that starts after the shown window still gets our item', L.GROUP, async (t) => {
  const app = await startOnWayland(t);
  await L.until(() => shownView(app.pid), { what: 'the window' });
  await L.sleep(2500);
  const watcher = await startWatcher(t);
  assert.ok(await Promise.race([watcher.firstItem, L.sleep(15000).then(() => null)]), 'our item registers');
});

test('--minimizado: the status-notifier service goes away while the window is hidden, and the window shows', L.GROUP, async (t) => {
  const watcher = await startWatcher(t);
  const app = await startOnWayland(t, { startMode: 'minimizado', args: ['--minimizado'] });
  assert.ok(await Promise.race([watcher.firstItem, L.sleep(15000).then(() => null)]), 'our item registers');
  await hiddenFor(app, 1000);
  await watcher.stop();
  await L.until(() => shownView(app.pid), { what: 'the window after the service went away' });
});

// The tray menu's items as the desktop's host reads them: { label: id } from the item's menu.
function trayMenu(item) {
  const json = (...args) => JSON.parse(busctl('--json=short', ...args));
  const menuPath = json('get-property', item.service, item.path, 'org.kde.StatusNotifierItem', 'Menu').data;
  const layout = json('call', item.service, menuPath, 'com.canonical.dbusmenu', 'GetLayout', 'iias', '--', '0', '-1', '0');
  const items = {};
  const walk = ([id, props, children]) => {
    if (props.label) items[props.label.data] = id;
    for (const c of children) walk(c.data);
  };
  walk(layout.data[1]);
  return { path: menuPath, items };
}

test('the tray menu reaches the desktop: "Abrir" shows the window, "Sair" ends the program', L.GROUP, async (t) => {
  const watcher = await startWatcher(t);
  const app = await startOnWayland(t, { startMode: 'minimizado', args: ['--minimizado'] });
  const item = await Promise.race([watcher.firstItem, L.sleep(15000).then(() => null)]);
  assert.ok(item, 'our item registers');
  const menu = trayMenu(item);
  assert.deepEqual(Object.keys(menu.items).filter((l) => l), ['Abrir', 'Sair']);
  const click = (label) => busctl('call', item.service, menu.path, 'com.canonical.dbusmenu', 'Event', 'isvu',
    String(menu.items[label]), 'clicked', 's', '', '0');
  click('Abrir');
  await L.until(() => shownView(app.pid), { what: 'the window after "Abrir"' });
  click('Sair');
  assert.deepEqual(await Promise.race([app.exited, L.sleep(10000).then(() => 'still running')]), { code: 0, signal: null });
});

test('--minimizado without a status-notifier service shows the window', L.GROUP, async (t) => {
  const app = await startOnWayland(t, { startMode: 'minimizado', args: ['--minimizado'] });
  const view = await L.until(() => shownView(app.pid), { what: 'the window of a hidden start without a tray host' });
  assert.equal(view.name, 'Talvoro');
});

test('the picker offers the system chooser; choosing it streams the compositor\'s screen into the room', L.GROUP, async (t) => {
  const app = await startOnWayland(t);
  const roomFrame = await L.frameAt(app, room.url, 'room');
  await roomFrame.evaluate(() => document.getElementById('sharebutton').click());
  // The picker is the shell page's; only input the engine takes as the user's (here the
  // driver's mouse, which comes in through the engine's input) chooses there.
  const buttonCentre = (text, exact) => app.page.evaluate(([t, whole]) => {
    const b = [...document.querySelectorAll('button')].find((e) => e.style.display !== 'none'
      && (whole ? e.textContent === t : e.textContent.includes(t)));
    if (!b) return null;
    const r = b.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }, [text, exact]);
  // Clicked again while the selection has not shown: a click that came while the window was
  // still taking its place on the compositor's output can land beside the tile.
  const share = await L.until(async () => {
    const tile = await buttonCentre(SYSTEM_ASKS, false);
    if (!tile) return null;
    const shown = await buttonCentre('Compartilhar', true);
    if (shown) return shown;
    await app.page.mouse.click(tile.x, tile.y);
    await L.sleep(300);
    return buttonCentre('Compartilhar', true);
  }, { what: `"${SYSTEM_ASKS}" chosen in the picker`, timeout: 20000, every: 200 });
  await app.page.mouse.click(share.x, share.y);
  // The desktop's background, outside the program's window, in the room's video. The element may
  // show a frame before the first picture is painted into it: wait for the colour.
  let seen = null;
  const video = await L.until(async () => {
    seen = await L.sharedVideoPixel(roomFrame, 40 / 1920, 40 / 1080);
    return seen && L.near(seen.px, SWAY_BACKGROUND, 24) ? seen : null;
  }, { what: 'the desktop\'s background in the room\'s video', timeout: 20000 }).catch(() => null);
  assert.ok(video, `the desktop's background in the video: ${JSON.stringify(seen)}`);
  assert.deepEqual([video.w, video.h], [1920, 1080]);
  await roomFrame.evaluate(() => document.getElementById('leavebutton').click());
});
