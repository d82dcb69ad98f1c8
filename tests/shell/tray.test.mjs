// Start-up visibility, the tray and its menu, the autostart file written at start, a second
// instance beside a first one, and the ends through "Sair" and Alt+F4.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as L from './lib.mjs';

let room;

before(async () => {
  room = await L.serveRoom('127.0.0.1');
});

after(async () => {
  await room?.close();
});

const trayIcon = (pid) => L.until(async () => (await L.trayIcons(pid))[0], { what: 'the tray icon' });

const popups = L.popups;

async function exitOf(app) {
  const exit = await Promise.race([app.exited, L.sleep(10000).then(() => null)]);
  assert.deepEqual(exit, { code: 0, signal: null }, app.output());
  assert.deepEqual(await L.trayIcons(app.pid), [], 'tray icon left behind');
}

const execLines = (file) => (L.readIf(file) || '').split('\n').filter((l) => l.startsWith('Exec='));

test('--minimizado: no window, tray and capture server up; the tray shows it; "Sair" ends with 0', L.GROUP, async (t) => {
  const app = await L.start(t, {
    settings: { server_url: room.url, start_mode: 'minimizado', audio_device: '' },
    args: ['--outro', '--minimizado', 'fim'],
  });
  const icon = await trayIcon(app.pid);
  await L.until(() => L.captureListenerPids().includes(app.pid), { what: 'the capture server of the program' });
  assert.deepEqual(execLines(app.autostartFile), [`Exec="${app.exe}" --minimizado`], 'autostart after the start');
  assert.deepEqual(await L.shownWindows(app.pid), [], 'a window is shown');

  // The right button opens the menu and shows nothing.
  await L.trayStep(app.pid, 'the tray menu', () => L.clickCentre(icon, 3), async () => (await popups(app.pid)).length === 1);
  assert.deepEqual(await L.shownWindows(app.pid), [], 'the right button showed the window');
  await L.trayStep(app.pid, 'the menu to close', () => L.run('xdotool', ['key', 'Escape']),
    async () => (await popups(app.pid)).length === 0);

  // The left button shows the window.
  const shown = () => L.shownWindow(app.pid);
  const win = await L.trayStep(app.pid, 'the window after a left click on the tray', () => L.clickCentre(icon, 1), shown);
  assert.equal(await L.windowName(win), 'Talvoro');
  assert.equal(await L.frameAt(app, room.url, 'room').then(() => true), true);

  // Minimised by the page, brought back by "Abrir" (the menu's first item).
  await app.page.evaluate(() => window.talvoroBridge.window.getCurrentWindow().minimize());
  await L.until(async () => (await L.shownWindows(app.pid)).length === 0, { what: 'the window to minimise' });
  await L.trayStep(app.pid, 'the window after "Abrir"', () => L.trayMenuKeys(app.pid, icon, ['Down', 'Return']), shown);

  // "Sair", the last item.
  await L.trayStep(app.pid, 'the end after "Sair"', () => L.trayMenuKeys(app.pid, icon, ['Up', 'Return']),
    () => app.exit, { timeout: 10000 });
  await exitOf(app);
});

test('"--Minimizado" and "--minimizado " show the window; a second instance uses the first one\'s capture server; Alt+F4 ends with 0', L.GROUP, async (t) => {
  const settings = { server_url: room.url, audio_device: '' };
  const first = await L.start(t, { settings: { ...settings, start_mode: 'janela' }, args: ['--Minimizado'] });
  const firstWin = await L.mainWindow(first.pid, 'the window of "--Minimizado"');
  await trayIcon(first.pid);
  await L.until(() => L.captureListenerPids().includes(first.pid), { what: 'the capture server of the first instance' });
  assert.deepEqual(execLines(first.autostartFile), [`Exec="${first.exe}"`], 'autostart "janela" after the start');

  // The second one starts with "off" stored and an autostart file left from before.
  const home = L.makeHome();
  t.after(() => L.removeHome(home));
  fs.mkdirSync(path.dirname(home.autostartFile), { recursive: true });
  fs.writeFileSync(home.autostartFile, `[Desktop Entry]\nType=Application\nName=Talvoro\nExec="${home.exe}" --minimizado\n`);
  const second = await L.start(t, { home, settings: { ...settings, start_mode: 'off' }, args: ['--minimizado '] });
  await L.mainWindow(second.pid, 'the window of "--minimizado "');
  await trayIcon(second.pid);
  assert.equal(L.readIf(second.autostartFile), null, 'autostart "off" after the start');
  assert.deepEqual(L.captureListenerPids(), [first.pid], 'capture port listeners');

  // The first one's capture server answers only tickets of its own key: the second instance's
  // room gets the refusal, and its shell knows the port is not its own.
  const roomFrame = await L.frameAt(second, room.url, 'room of the second instance');
  const reply = await roomFrame.evaluate(() => new Promise((resolve) => {
    const ws = new WebSocket('ws://127.0.0.1:18772/');
    ws.onopen = () => ws.send(JSON.stringify({ op: 'list' }));
    ws.onmessage = (e) => {
      if (typeof e.data !== 'string') return;
      ws.close();
      resolve(JSON.parse(e.data));
    };
    ws.onerror = () => resolve({ error: true });
  }));
  assert.deepEqual(reply, { error: 'pedido sem permissao', ok: false });
  assert.equal((await L.invoke(second.page, 'capture_access')).ok.listening, false);
  assert.equal(second.exit, null, 'the second instance ended');

  // Alt+F4 on the first: it ends with 0, the second runs on.
  await L.run('xdotool', ['windowactivate', '--sync', String(firstWin)]);
  await L.run('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
  await exitOf(first);
  assert.equal(second.exit, null, 'the second instance ended with the first');
  assert.equal((await L.trayIcons(second.pid)).length, 1);
});
