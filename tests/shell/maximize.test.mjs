// toggle_maximize on a monitor whose work area is smaller than 1500x800: the window is put at the
// work area's top-left corner at 1500x800 and overhangs it; the second call puts it back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as L from './lib.mjs';

let room;
let saved = [];

before(async () => {
  room = await L.serveRoom('127.0.0.1');
  // A 1280x720 primary monitor in place of the left one (the display itself stays as it is),
  // below the tray host's dock so that its work area is the whole monitor.
  saved = await L.monitors();
  for (const m of saved) await L.run('xrandr', ['--delmonitor', m.name]);
  await L.run('xrandr', ['--setmonitor', '*SMALL', '1280/338x720/190+0+100', 'screen']);
  await L.run('xrandr', ['--setmonitor', 'REST', '2560/677x1080/286+1280+0', 'none']);
});

after(async () => {
  await room?.close();
  for (const m of await L.monitors()) await L.run('xrandr', ['--delmonitor', m.name], { allowFail: true });
  for (const [i, m] of saved.entries()) {
    const mm = (px) => Math.round(px * 0.2646);
    await L.run('xrandr', ['--setmonitor', `${i === 0 ? '*' : ''}${m.name}`, `${m.w}/${mm(m.w)}x${m.h}/${mm(m.h)}+${m.x}+${m.y}`,
      i === 0 ? 'screen' : 'none']);
  }
});

const sameRect = (g, r) => g.x === r.x && g.y === r.y && g.w === r.w && g.h === r.h;

test('toggle_maximize on a work area under 1500x800 overhangs it, then puts the window back', L.GROUP, async (t) => {
  const app = await L.start(t, { settings: { server_url: room.url, start_mode: 'off', audio_device: '' } });
  const win = await L.mainWindow(app.pid);
  const g0 = await L.geometry(win);
  assert.deepEqual([g0.w, g0.h], [1500, 800], 'the window keeps its minimum size on a small monitor');
  const wa = await L.workAreaAt({ x: 0, y: 200, w: 1, h: 1 });
  assert.equal(wa.monitor.name, 'SMALL');
  assert.ok(wa.w < 1500 && wa.h < 800, `work area ${JSON.stringify(wa)}`);

  assert.deepEqual(await L.invoke(app.page, 'toggle_maximize'), { ok: true });
  const want = { x: wa.x, y: wa.y, w: 1500, h: 800 };
  await L.until(async () => sameRect(await L.geometry(win), want), { timeout: 5000, what: 'the spread' })
    .catch(async (e) => assert.fail(`${e.message}: at ${JSON.stringify(await L.geometry(win))}, want ${JSON.stringify(want)}`));

  assert.deepEqual(await L.invoke(app.page, 'toggle_maximize'), { ok: false });
  await L.until(async () => sameRect(await L.geometry(win), g0), { timeout: 5000, what: 'the restore' })
    .catch(async (e) => assert.fail(`${e.message}: at ${JSON.stringify(await L.geometry(win))}, was ${JSON.stringify(g0)}`));
});
