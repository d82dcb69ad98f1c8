// save_settings when the settings folder cannot be written: the call is rejected with the
// system's text, no settings-changed is sent and the autostart file stays as it was.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import * as L from './lib.mjs';

let room;

before(async () => {
  room = await L.serveRoom('127.0.0.1');
});

after(async () => {
  await room?.close();
});

// As root, permission bits do not stop a write, and chattr needs a file system that keeps the
// flag. So the program runs in a mount namespace of its own with its folder bind-mounted onto
// itself, and once it has started that mount is made read-only: writes there fail for this process
// alone, while the test still reads (and later removes) the folder. Read-only before the start would
// test something else: the program then keeps its settings in the per-user folder.
const ownMount = (dir) => ['unshare', '-m', 'sh', '-c', 'mount --bind "$1" "$1" && shift && exec "$@"', 'own-mount', dir];
const makeReadOnly = (pid, dir) => L.run('nsenter', ['-t', String(pid), '-m', 'mount', '-o', 'remount,bind,ro', dir]);

const asRoot = process.getuid() === 0;

test('an unwritable settings folder rejects the save with the system\'s text; no event, autostart kept',
  { ...L.GROUP, skip: !asRoot && 'a mount namespace of its own needs root' }, async (t) => {
  const home = L.makeHome();
  t.after(() => L.removeHome(home));
  const settings = { server_url: room.url, start_mode: 'janela', audio_device: '' };
  const app = await L.start(t, { home, settings, wrap: ownMount(home.app) });
  await makeReadOnly(app.pid, home.app);
  const autostart = L.readIf(app.autostartFile);
  assert.ok(autostart && autostart.includes(`Exec="${app.exe}"`), `autostart after the start: ${autostart}`);
  const file = fs.readFileSync(app.settingsFile, 'utf8');

  await app.page.evaluate(() => {
    window.__events = [];
    window.talvoroBridge.event.listen('settings-changed', (e) => window.__events.push(e && e.payload));
  });
  for (const start_mode of ['minimizado', 'off']) {
    const r = await L.invoke(app.page, 'save_settings', { incoming: { ...settings, start_mode, audio_device: 'x' } });
    assert.equal(r.type, 'string', JSON.stringify(r));
    assert.match(r.err, /Read-only file system/);
    // A round trip after the rejection: an event would have come before it.
    assert.deepEqual((await L.invoke(app.page, 'get_settings')).ok, settings);
    assert.deepEqual(await app.page.evaluate(() => window.__events), [], 'settings-changed after a failed save');
    assert.equal(L.readIf(app.autostartFile), autostart, `autostart file after a failed "${start_mode}" save`);
    assert.equal(fs.readFileSync(app.settingsFile, 'utf8'), file);
  }
});
