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

// As root, permission bits do not stop a write (root bypasses them), and chattr needs a file
// system that has the flag. A read-only bind mount of the program's folder onto itself, in a
// mount namespace of the program's own, stops every write there for that process alone; the test
// still sees (and cleans) the folder as it was.
const readOnlyFolder = (dir) => ['unshare', '-m', 'sh', '-c',
  'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"', 'read-only', dir];

test('an unwritable settings folder rejects the save with the system\'s text; no event, autostart kept', async (t) => {
  const home = L.makeHome();
  t.after(() => L.removeHome(home));
  const settings = { server_url: room.url, start_mode: 'janela', audio_device: '' };
  const app = await L.start(t, { home, settings, wrap: readOnlyFolder(home.app) });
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
