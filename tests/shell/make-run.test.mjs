// `make run` (its run step, scripts/run-talvoro) on a machine with no display and no settings:
// a private display comes up and the program shows the demo room, served locally.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import * as L from './lib.mjs';

test('no display, no settings: the demo room is on screen; "Sair" ends the run with 0', L.GROUP, async (t) => {
  // A build folder of its own, so the first-run settings file lands there.
  const home = L.makeHome();
  t.after(() => L.removeHome(home));
  fs.copyFileSync(path.join(L.BUILD, 'test_window'), path.join(home.app, 'test_window'));
  const cdp = await L.freePort();
  const env = { ...process.env, HOME: path.join(home.dir, 'home'), XDG_CONFIG_HOME: home.configHome,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${cdp}` };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const child = spawn('scripts/run-talvoro', [path.relative(L.ROOT, home.app)], { cwd: L.ROOT, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  let browser;
  const kitDisplay = process.env.DISPLAY;
  t.after(async () => {
    process.env.DISPLAY = kitDisplay;
    await browser?.close().catch(() => {});
    if (child.exitCode === null) child.kill('SIGTERM');
    await exited;
    child.stdout.destroy();
    child.stderr.destroy();
  });

  const display = await L.until(() => /DISPLAY=(:\d+)/.exec(output)?.[1], { what: `the private display (${output})` });
  const demo = await L.until(() => /joins the demo room at (http:\S+\/) /.exec(output)?.[1], { what: `the demo room (${output})` });
  assert.equal(JSON.parse(fs.readFileSync(home.settingsFile, 'utf8')).server_url, demo);
  // The X tools of the harness look at the private display from here on.
  process.env.DISPLAY = display;
  await L.until(() => L.debuggingPortAnswers(cdp), { what: 'the remote-debugging port', timeout: 30000 });
  browser = await chromium.connectOverCDP(`http://127.0.0.1:${cdp}`, { noDefaults: true });
  const page = await L.until(() => browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(`${L.SHELL_ORIGIN}/`)),
    { what: 'the main page' });
  const roomFrame = await L.until(async () => {
    const f = page.frames().find((fr) => fr.url() === demo);
    return f && (await f.evaluate(() => document.readyState === 'complete' && document.title)) ? f : null;
  }, { what: 'the demo room' });
  assert.equal(await roomFrame.evaluate(() => document.querySelector('h1').textContent), 'Sala de demonstração');

  const exeOf = (p) => { try { return fs.readlinkSync(`/proc/${p}/exe`); } catch (_) { return null; } };
  const pid = Number(fs.readdirSync('/proc').find((p) => /^\d+$/.test(p) && exeOf(p) === home.exe));
  assert.ok(pid, 'the program\'s process');
  const win = await L.mainWindow(pid);
  const shot = await L.grab(win);
  L.saveArtifact('shell-make-run.png', shot.png());
  assert.ok(L.near(shot.at(40, 700), [0x1e, 0x1f, 0x22], 3), `the demo room's background: ${L.hex(shot.at(40, 700))}`);

  const icon = await L.until(async () => (await L.trayIcons(pid))[0], { what: 'the tray icon' });
  await L.trayMenuKeys(pid, icon, ['Up', 'Return']);
  const code = await Promise.race([exited, L.sleep(15000).then(() => 'still running')]);
  assert.equal(code, 0, output);
  assert.match(output, /talvoro ended with exit code 0/);
  assert.equal(L.readIf(home.settingsFile), null, 'the first-run settings file outlived the run');
});
