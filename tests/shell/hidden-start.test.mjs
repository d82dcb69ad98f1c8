// A hidden start (--minimizado, as the start with the system runs it) must never leave the window
// out of reach: without a tray host the window shows; a tray host that comes up a moment after the
// program keeps it hidden; one that goes away while it is hidden shows it. These starts get a
// display of their own, where the tests decide whether a tray host runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as L from './lib.mjs';

let room;
let kitDir;
let sharedDisplay;

before(async () => {
  room = await L.serveRoom('127.0.0.1');
  kitDir = fs.mkdtempSync(path.join(os.tmpdir(), 'talvoro-notray-'));
  const out = String(await L.run(path.join(L.ROOT, 'scripts', 'display-kit'), ['start', kitDir]));
  const m = /DISPLAY=(:\d+)/.exec(out);
  assert.ok(m, `display-kit: ${out}`);
  // The helpers (xprop, xdotool) and the programs started here all use this display.
  sharedDisplay = process.env.DISPLAY;
  process.env.DISPLAY = m[1];
});

after(async () => {
  await room?.close();
  process.env.DISPLAY = sharedDisplay;
  if (kitDir) {
    await L.run(path.join(L.ROOT, 'scripts', 'display-kit'), ['stop', kitDir], { allowFail: true });
    fs.rmSync(kitDir, { recursive: true, force: true });
  }
});

// A tray host on this display, ended by its PID; resolves once the window manager lists its dock.
async function startTrayHost(t) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'talvoro-trayer-'));
  const child = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32',
    '--SetDockType', 'true', '--SetPartialStrut', 'true'], { env: { ...process.env, HOME: home }, stdio: 'ignore' });
  const exited = new Promise((r) => child.once('exit', r));
  const stopHost = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
    await L.until(async () => (await L.trayHosts()).length === 0, { what: 'the tray host gone' });
    fs.rmSync(home, { recursive: true, force: true });
  };
  t.after(stopHost);
  await L.until(async () => (await L.trayHosts()).length === 1, { what: 'the tray host' });
  return stopHost;
}

const settings = () => ({ server_url: room.url, start_mode: 'minimizado', audio_device: '' });
const hiddenFor = async (app, ms) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    assert.deepEqual(await L.shownWindows(app.pid), [], 'the window showed');
    await L.sleep(200);
  }
};

test('--minimizado without a tray host shows the window', L.GROUP, async (t) => {
  assert.deepEqual(await L.trayHosts(), []);
  const app = await L.start(t, { settings: settings(), args: ['--minimizado'] });
  const win = await L.mainWindow(app.pid, 'the window of a hidden start without a tray host');
  assert.equal(await L.windowName(win), 'Talvoro');
});

test('--minimizado with a tray host that comes up a moment later stays hidden in it', L.GROUP, async (t) => {
  const app = await L.start(t, { settings: settings(), args: ['--minimizado'] });
  await L.sleep(300);
  await startTrayHost(t);
  await L.until(async () => (await L.trayIcons(app.pid)).length === 1, { what: 'the tray icon' });
  await hiddenFor(app, 4000);
});

test('--minimizado: the tray host goes away while the window is hidden, and the window shows', L.GROUP, async (t) => {
  const stopHost = await startTrayHost(t);
  const app = await L.start(t, { settings: settings(), args: ['--minimizado'] });
  await L.until(async () => (await L.trayIcons(app.pid)).length === 1, { what: 'the tray icon' });
  await hiddenFor(app, 3000);
  await stopHost();
  await L.mainWindow(app.pid, 'the window after the tray host went away');
});
