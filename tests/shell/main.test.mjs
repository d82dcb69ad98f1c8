// One start of the program with the demo room as its room server: the window, the embedded pages,
// the integration script, the bridge and its guards, media permissions, the settings commands with
// the autostart file, toggle_maximize, and the end through the page's close button.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as L from './lib.mjs';

let room;
let other;

before(async () => {
  room = await L.serveRoom('127.0.0.1');
  // A second origin: a third-party frame inside the room, and a new room address.
  other = await L.serveRoom('127.0.0.2');
});

after(async () => {
  await room?.close();
  await other?.close();
});

const BG = [0x33, 0x36, 0x3d];
// The integration script is served as the build joined it from pages/inject/.
const pageFile = (file) => (file === 'inject.js' ? path.join(L.BUILD, 'pages', file) : path.join(L.PAGES, file));
const crlf = (file) => fs.readFileSync(pageFile(file), 'utf8').replace(/\r?\n/g, '\r\n');

// XMLHttpRequest from inside a frame; { status, type, body } or { error }.
function xhr(frame, url, method = 'GET') {
  return frame.evaluate(([u, m]) => new Promise((resolve) => {
    const r = new XMLHttpRequest();
    try {
      r.open(m, u);
    } catch (e) {
      resolve({ error: `open: ${e.name}` });
      return;
    }
    r.onload = () => resolve({ status: r.status, type: r.getResponseHeader('content-type'), body: r.responseText });
    r.onerror = () => resolve({ error: 'error' });
    r.onabort = () => resolve({ error: 'abort' });
    try {
      r.send();
    } catch (e) {
      resolve({ error: `send: ${e.name}` });
    }
  }), [url, method]);
}

// Adds an iframe to a frame's document and resolves when its load event fired (blocked loads fire it
// too, with an error document).
function addFrame(frame, src, allow, wait = 10000) {
  return frame.evaluate(([s, a, ms]) => new Promise((resolve) => {
    const f = document.createElement('iframe');
    if (a) f.allow = a;
    f.src = s;
    f.addEventListener('load', () => resolve(true), { once: true });
    setTimeout(() => resolve(false), ms);
    document.body.appendChild(f);
  }), [src, allow || '', wait]);
}

// getUserMedia in a frame, guarded so that a request nobody answers reads as "pending".
function askMedia(frame, constraints) {
  return frame.evaluate((c) => {
    const asked = navigator.mediaDevices.getUserMedia(c).then((s) => {
      const tracks = s.getTracks().map((tr) => [tr.kind, tr.readyState]);
      s.getTracks().forEach((tr) => tr.stop());
      return { ok: tracks };
    }, (e) => ({ err: e.name }));
    return Promise.race([asked, new Promise((r) => setTimeout(() => r({ pending: true }), 10000))]);
  }, constraints);
}

const scriptActive = (frame) => frame.evaluate(() => !!(navigator.mediaDevices && navigator.mediaDevices.__talvoro));

test('the program with the demo room: window, pages, bridge, permissions; the close button ends it', L.GROUP, async (t) => {
  const settings = { server_url: room.url, start_mode: 'off', audio_device: '' };
  const app = await L.start(t, { settings });
  const { page } = app;
  const roomFrame = await L.frameAt(app, room.url, 'room');
  const win = await L.mainWindow(app.pid);

  await t.test('window: "Talvoro", frameless, 1500x800 and no smaller, centred, #33363D, the icon', L.STEP, async () => {
    assert.equal(await L.windowName(win), 'Talvoro');
    const motif = await L.xpropNumbers(win, '_MOTIF_WM_HINTS');
    // Motif hints: flags bit 1 says the decorations field is set; decorations 0 means none.
    assert.ok(motif && (motif[0] & 2) && motif[2] === 0, `_MOTIF_WM_HINTS = ${motif}`);
    assert.deepEqual(await L.xpropNumbers(win, '_NET_FRAME_EXTENTS'), [0, 0, 0, 0], 'the window manager drew a frame');
    const g = await L.geometry(win);
    assert.deepEqual([g.w, g.h], [1500, 800], 'initial size');
    assert.match(await L.xprop(win, 'WM_NORMAL_HINTS'), /minimum size: 1500 by 800/);
    // Centred on its monitor, or on the monitor's work area (the tray host takes the top 32 rows).
    const wa = await L.workAreaAt(g);
    const centredOn = (r) => Math.abs(g.x + g.w / 2 - (r.x + r.w / 2)) <= 1 && Math.abs(g.y + g.h / 2 - (r.y + r.h / 2)) <= 1;
    assert.ok(centredOn(wa.monitor) || centredOn(wa), `window ${JSON.stringify(g)} not centred on ${JSON.stringify(wa)}`);
    const icon = await L.xpropNumbers(win, '_NET_WM_ICON', ['-f', '_NET_WM_ICON', '32c', '-len', '16']);
    assert.deepEqual(icon && icon.slice(0, 2), [128, 128], 'window icon');

    const shot = await L.grab(win);
    L.saveArtifact('shell-main-window.png', shot.png());
    // The title bar's free space, between the settings button and the window buttons.
    const bar = shot.at(750, 18);
    assert.ok(L.near(bar, BG, 2), `title bar ${L.hex(bar)}`);
    // The room page below it: the demo room's own background, so the room frame is painted.
    const roomPx = shot.at(40, 700);
    assert.ok(L.near(roomPx, [0x1e, 0x1f, 0x22], 3), `room area ${L.hex(roomPx)}`);
  });

  await t.test('pages: the lookup rules and media types of the embedded table', L.STEP, async () => {
    const cases = [
      ['/', 'index.html'], ['/index.html', 'index.html'], ['/index.html/', 'index.html'], ['/index', 'index.html'],
      ['/settings', 'settings.html'], ['/settings/', 'settings.html'], ['/settings.html', 'settings.html'],
      ['/nothing', 'index.html'], ['/nothing/deeper.js', 'index.html'], ['/settings//', 'index.html'],
      ['/main.js', 'main.js'], ['/settings.js', 'settings.js'], ['/styles.css', 'styles.css'],
      ['/inject.js', 'inject.js'], ['/inject.js/', 'inject.js'],
    ];
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
    for (const [p, file] of cases) {
      const r = await xhr(page, `${L.SHELL_ORIGIN}${p}`);
      assert.equal(r.status, 200, `${p}: ${JSON.stringify(r).slice(0, 200)}`);
      assert.equal((r.type || '').split(';')[0].trim(), types[path.extname(file)], `${p}: media type`);
      assert.ok(r.body === crlf(file), `${p}: not ${file} with CR LF line ends`);
    }
  });

  await t.test('pages: main and settings pages share styles.css; the bridge is there, the script is not', L.STEP, async () => {
    assert.equal(await page.evaluate(() => document.getElementById('site').getAttribute('src')), room.url);
    assert.ok(await addFrame(page, `${L.SHELL_ORIGIN}/settings`), 'settings page loaded');
    const settingsFrame = await L.frameAt(app, `${L.SHELL_ORIGIN}/settings`, 'settings page');
    for (const [name, frame] of [['main', page.mainFrame()], ['settings', settingsFrame]]) {
      const seen = await frame.evaluate(() => {
        const sheet = [...document.styleSheets].find((s) => s.href);
        let rules = 0;
        try { rules = sheet ? sheet.cssRules.length : 0; } catch (_) { rules = -1; }
        return {
          href: sheet && sheet.href,
          rules,
          bg: getComputedStyle(document.body).backgroundColor,
          bridge: typeof window.talvoroBridge,
          invoke: typeof (window.talvoroBridge && window.talvoroBridge.core && window.talvoroBridge.core.invoke),
          script: !!(navigator.mediaDevices && navigator.mediaDevices.__talvoro),
        };
      });
      assert.equal(seen.href, `${L.SHELL_ORIGIN}/styles.css`, `${name}: stylesheet`);
      assert.ok(seen.rules > 0, `${name}: stylesheet rules ${seen.rules}`);
      assert.equal(seen.bg, 'rgb(51, 54, 61)', `${name}: background`);
      assert.deepEqual([seen.bridge, seen.invoke], ['object', 'function'], `${name}: bridge`);
      assert.equal(seen.script, false, `${name}: integration script acted on a shell page`);
    }
    await page.evaluate(() => document.querySelectorAll('iframe:not(#site)').forEach((f) => f.remove()));
  });

  await t.test('room frame: the integration script runs there and in a frame inside it; no shell page loads there', L.STEP, async () => {
    assert.equal(await scriptActive(roomFrame), true, 'room frame');
    const innerUrl = `${room.origin}/index.html?inner=1`;
    assert.ok(await addFrame(roomFrame, innerUrl, 'microphone; camera'), 'inner frame loaded');
    const inner = await L.frameAt(app, innerUrl, 'frame inside the room');
    assert.equal(await scriptActive(inner), true, 'frame inside the room');

    // The room's origin cannot read or show the shell's pages.
    for (const p of ['/index.html', '/settings', '/inject.js']) {
      const r = await xhr(roomFrame, `${L.SHELL_ORIGIN}${p}`);
      assert.ok(r.error || r.status !== 200 || !r.body, `room read ${p}: ${JSON.stringify(r).slice(0, 120)}`);
    }
    // A blocked load fires no load event: give it a moment, then look. A shell page in the frame
    // would make the frame's document cross-origin (no contentDocument) and show in the frame list.
    await addFrame(roomFrame, `${L.SHELL_ORIGIN}/index.html`, '', 2000);
    const framed = await roomFrame.evaluate(() => [...document.querySelectorAll('iframe')]
      .filter((f) => f.src.startsWith('talvoro:')).map((f) => (f.contentDocument ? f.contentDocument.URL : 'cross-origin')));
    assert.deepEqual(framed, ['about:blank'], 'the room framed a shell page');
    const shellFrames = page.frames().filter((f) => f !== page.mainFrame() && f.url().startsWith(`${L.SHELL_ORIGIN}/`));
    assert.deepEqual(shellFrames.map((f) => f.url()), [], 'shell documents below the main page');
    await roomFrame.evaluate(() => document.querySelectorAll('iframe').forEach((f) => f.remove()));
  });

  await t.test('permissions: shell and room get the microphone silently; a third-origin frame is refused', L.STEP, async () => {
    assert.deepEqual(await askMedia(page.mainFrame(), { audio: true }), { ok: [['audio', 'live']] }, 'shell page');
    assert.deepEqual(await askMedia(roomFrame, { audio: true }), { ok: [['audio', 'live']] }, 'room microphone');
    assert.deepEqual(await askMedia(roomFrame, { video: true }), { ok: [['video', 'live']] }, 'room camera');
    const thirdUrl = `${other.origin}/index.html?third=1`;
    // The frame is allowed to ask: the refusal must come from the shell, not from the frame policy.
    assert.ok(await addFrame(roomFrame, thirdUrl, 'microphone; camera'), 'third-origin frame loaded');
    const third = await L.frameAt(app, thirdUrl, 'third-origin frame');
    assert.deepEqual(await askMedia(third, { audio: true }), { err: 'NotAllowedError' }, 'third-origin microphone');
    assert.deepEqual(await askMedia(third, { video: true }), { err: 'NotAllowedError' }, 'third-origin camera');
    await roomFrame.evaluate(() => document.querySelectorAll('iframe').forEach((f) => f.remove()));
  });

  await t.test('bridge: rejection texts, as text, before any command runs', L.STEP, async () => {
    await page.evaluate(() => {
      window.__events = [];
      window.talvoroBridge.event.listen('settings-changed', (e) => window.__events.push(e && e.payload));
    });
    const before = fs.readFileSync(app.settingsFile, 'utf8');
    const prefix = 'invalid args `incoming` for command `save_settings`: ';
    const cases = [
      ['no_such_command', undefined, 'Command no_such_command not found'],
      ['get_setting', {}, 'Command get_setting not found'],
      // The window group exists, but pages may not size, place or create windows.
      ['plugin:window|set_size', { value: { width: 10, height: 10 } }, 'Command plugin:window|set_size not allowed by ACL'],
      ['plugin:window|set_position', {}, 'Command plugin:window|set_position not allowed by ACL'],
      ['plugin:webview|create_webview_window', {}, 'Command plugin:webview|create_webview_window not allowed by ACL'],
      ['save_settings', undefined, `${prefix}command save_settings missing required key incoming`],
      ['save_settings', {}, `${prefix}command save_settings missing required key incoming`],
      ['save_settings', { incoming: { server_url: 'x' } }, new RegExp(`^${prefix}missing field \`start_mode\``)],
      ['save_settings', { incoming: { start_mode: 'off' } }, new RegExp(`^${prefix}missing field \`server_url\``)],
      ['save_settings', { incoming: 42 }, new RegExp(`^${prefix}\\S`)],
      ['save_settings', { incoming: { server_url: 1, start_mode: 'off' } }, new RegExp(`^${prefix}\\S`)],
    ];
    for (const [cmd, args, want] of cases) {
      const r = await L.invoke(page, cmd, args);
      assert.equal(r.type, 'string', `${cmd} ${JSON.stringify(args)}: ${JSON.stringify(r)}`);
      if (want instanceof RegExp) assert.match(r.err, want);
      else assert.equal(r.err, want);
    }
    assert.ok((await L.invoke(page, 'get_settings')).ok, 'bridge still answers');
    assert.deepEqual(await page.evaluate(() => window.__events), [], 'a rejected call sent settings-changed');
    assert.equal(fs.readFileSync(app.settingsFile, 'utf8'), before, 'a rejected call wrote the settings');
  });

  await t.test('bridge: the room frame and a frame inside it cannot call it, not even with a forged request', L.STEP, async () => {
    const innerUrl = `${room.origin}/index.html?inner=2`;
    assert.ok(await addFrame(roomFrame, innerUrl, 'microphone'), 'inner frame loaded');
    const inner = await L.frameAt(app, innerUrl, 'frame inside the room');
    for (const f of [roomFrame, inner]) {
      assert.equal(await f.evaluate(() => typeof window.talvoroBridge), 'undefined', `bridge object in ${f.url()}`);
    }
    // Learn the bridge's own requests from the main page: a save with a marker value.
    const seen = await page.evaluate(async (url) => {
      const urls = [];
      const open = XMLHttpRequest.prototype.open;
      const nativeFetch = window.fetch;
      XMLHttpRequest.prototype.open = function (m, u, ...rest) {
        urls.push([String(m), String(u)]);
        return open.call(this, m, u, ...rest);
      };
      window.fetch = function (u, o) {
        urls.push([(o && o.method) || 'GET', String((u && u.url) || u)]);
        return nativeFetch.apply(this, arguments);
      };
      try {
        await window.talvoroBridge.core.invoke('save_settings', {
          incoming: { server_url: url, start_mode: 'off', audio_device: 'markerAAA' },
        });
      } finally {
        XMLHttpRequest.prototype.open = open;
        window.fetch = nativeFetch;
      }
      return urls;
    }, room.url);
    const saves = seen.filter(([, u]) => u.includes('markerAAA'));
    assert.ok(saves.length, `no bridge request carried the arguments in its URL: ${JSON.stringify(seen)}`);
    const stored = fs.readFileSync(app.settingsFile, 'utf8');
    assert.match(stored, /markerAAA/);
    for (const [method, u] of saves) {
      const forged = new URL(u, `${L.SHELL_ORIGIN}/index.html`).href.replaceAll('markerAAA', 'forgedBBB');
      for (const f of [roomFrame, inner]) {
        const r = await xhr(f, forged, method);
        assert.ok(!(r.status === 200 && /forgedBBB/.test(r.body || '')), `forged save answered in ${f.url()}: ${JSON.stringify(r)}`);
      }
    }
    for (const [, u] of seen.filter(([, x]) => !x.includes('markerAAA'))) {
      const r = await xhr(roomFrame, new URL(u, `${L.SHELL_ORIGIN}/index.html`).href);
      assert.ok(r.error || r.status !== 200, `forged ${u} answered: ${JSON.stringify(r).slice(0, 200)}`);
    }
    assert.equal(fs.readFileSync(app.settingsFile, 'utf8'), stored, 'a forged request changed the settings');
    assert.equal((await L.invoke(page, 'get_settings')).ok.audio_device, 'markerAAA');
    await roomFrame.evaluate(() => document.querySelectorAll('iframe').forEach((f) => f.remove()));
  });

  await t.test('bridge: get_settings and save_settings round trips; settings-changed first; autostart follows', L.STEP, async () => {
    assert.deepEqual((await L.invoke(page, 'get_settings')).ok, { ...settings, audio_device: 'markerAAA' });
    await page.evaluate(() => {
      window.__order = [];
      window.talvoroBridge.event.listen('settings-changed', (e) => window.__order.push(['event', e && e.payload]));
    });
    const exec = `Exec="${app.exe}"`;
    const newRoom = `${other.url}?moved=1`;
    const cases = [
      // incoming, stored, autostart Exec line (null: no file)
      [{ server_url: `  ${newRoom} `, start_mode: 'janela', audio_device: '  mic-x  ' },
        { server_url: newRoom, start_mode: 'janela', audio_device: 'mic-x' }, exec],
      [{ server_url: newRoom, start_mode: 'minimizado' },
        { server_url: newRoom, start_mode: 'minimizado', audio_device: '' }, `${exec} --minimizado`],
      [{ server_url: newRoom, start_mode: 'Janela', audio_device: 'mic-y', extra: 1 },
        { server_url: newRoom, start_mode: 'off', audio_device: 'mic-y' }, null],
      [{ server_url: newRoom, start_mode: 'minimizado', audio_device: '' },
        { server_url: newRoom, start_mode: 'minimizado', audio_device: '' }, `${exec} --minimizado`],
      [{ server_url: newRoom, start_mode: ' janela', audio_device: '' },
        { server_url: newRoom, start_mode: 'off', audio_device: '' }, null],
    ];
    for (const [incoming, stored, line] of cases) {
      await page.evaluate(() => { window.__order.length = 0; });
      const result = await page.evaluate((inc) => window.talvoroBridge.core.invoke('save_settings', { incoming: inc })
        .then((r) => { window.__order.push(['result', r]); return r; }), incoming);
      assert.deepEqual(result, stored, `result of ${JSON.stringify(incoming)}`);
      assert.deepEqual(await page.evaluate(() => window.__order), [['event', stored], ['result', stored]]);
      assert.equal(fs.readFileSync(app.settingsFile, 'utf8'), L.settingsText(stored), 'file');
      assert.deepEqual((await L.invoke(page, 'get_settings')).ok, stored);
      const desktop = L.readIf(app.autostartFile);
      if (line === null) {
        assert.equal(desktop, null, `autostart file left for ${stored.start_mode}`);
      } else {
        assert.ok(desktop, `no autostart file for ${stored.start_mode}`);
        const lines = desktop.split('\n');
        assert.equal(lines[0], '[Desktop Entry]');
        assert.ok(lines.includes('Type=Application'), desktop);
        assert.deepEqual(lines.filter((l) => l.startsWith('Exec=')), [line]);
      }
    }
    // The new address replaced the room page.
    assert.equal(await page.evaluate(() => document.getElementById('site').getAttribute('src')), newRoom);
    await L.frameAt(app, newRoom, 'the new room');
    assert.ok(!page.frames().some((f) => f.url() === room.url), 'the old room page is still there');

    // An empty address stores the default room server.
    const def = (await L.invoke(page, 'save_settings', { incoming: { server_url: '  ', start_mode: 'off' } })).ok;
    assert.match(def.server_url, /^https:\/\/\S+\/$/);
  });

  await t.test('toggle_maximize: true spreads the window, false puts it back where it was', L.STEP, async () => {
    const g0 = await L.geometry(win);
    assert.deepEqual(await L.invoke(page, 'toggle_maximize'), { ok: true });
    const wa = await L.workAreaAt(g0);
    await L.until(async () => {
      const g = await L.geometry(win);
      return g.w >= Math.max(wa.w, 1500) && g.h >= Math.max(wa.h, 800);
    }, { timeout: 5000, what: 'the spread' })
      .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await L.geometry(win))}, work area ${JSON.stringify(wa)}`));
    assert.deepEqual(await L.invoke(page, 'toggle_maximize'), { ok: false });
    await L.until(async () => {
      const g = await L.geometry(win);
      return g.x === g0.x && g.y === g0.y && g.w === g0.w && g.h === g0.h;
    }, { timeout: 5000, what: 'the restore' })
      .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await L.geometry(win))}, was ${JSON.stringify(g0)}`));
  });

  // The kit's display has two monitors, where Qt's availableGeometry is the whole monitor: the
  // spread must still leave the tray host's dock (a strut along the top) free.
  await t.test('toggle_maximize: the spread is the work area of the window\'s monitor, docks left free',
    L.STEP, async () => {
      const g0 = await L.geometry(win);
      const wa = await L.workAreaAt(g0);
      assert.deepEqual(await L.invoke(page, 'toggle_maximize'), { ok: true });
      const want = { x: wa.x, y: wa.y, w: Math.max(wa.w, 1500), h: Math.max(wa.h, 800) };
      await L.until(async () => {
        const g = await L.geometry(win);
        return g.x === want.x && g.y === want.y && g.w === want.w && g.h === want.h;
      }, { timeout: 5000, what: `the spread to ${JSON.stringify(want)}` })
        .catch(async (e) => assert.fail(`${e.message}: at ${JSON.stringify(await L.geometry(win))}`));
      assert.deepEqual(await L.invoke(page, 'toggle_maximize'), { ok: false });
    });

  await t.test('the close button ends the program with 0 and removes the tray icon', L.STEP, async () => {
    assert.equal((await L.trayIcons(app.pid)).length, 1, 'tray icon');
    // Clicked after this evaluation returns: the program may end before it could answer.
    await page.evaluate(() => { setTimeout(() => document.getElementById('close').click(), 0); });
    const exit = await Promise.race([app.exited, L.sleep(10000).then(() => null)]);
    assert.deepEqual(exit, { code: 0, signal: null }, app.output());
    assert.deepEqual(await L.trayIcons(app.pid), []);
  });
});
