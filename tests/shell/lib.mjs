// Harness for the end-to-end suite of the real program: a copy of build/talvoro per start (so its
// talvoro.json, log and autostart file belong to that start), driven over its remote-debugging
// port with playwright-core and looked at from the X side with xprop, xwininfo and xdotool.
// The runner (tests/shell/run) provides the display, the window manager and the tray host.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import sendFileModule from '../fixtures/send-file.cjs';
import { chromium } from 'playwright-core';

export { chromium };

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BUILD = path.resolve(ROOT, process.env.TALVORO_BUILD || 'build');
export const ROOM = path.join(ROOT, 'tests', 'fixtures', 'room');
export const PAGES = path.join(ROOT, 'pages');
export const ARTIFACTS = path.join(ROOT, 'tests', 'artifacts');
export const SHELL_ORIGIN = 'talvoro://talvoro';
export const CAPTURE_PORT = 18772;

// Limits that keep a hung program from hanging the suite: one check, one program start's group.
export const STEP = { timeout: 60000 };
export const GROUP = { timeout: 240000 };

// TALVORO_SHELL_DEBUG=1 tells on standard error what the suite waits for.
export function log(...args) {
  if (process.env.TALVORO_SHELL_DEBUG) console.error(new Date().toISOString().slice(11, 23), ...args);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for fn() to give a truthy value. The deadline only keeps a broken program from hanging the
// suite; nothing is measured.
export async function until(fn, { timeout = 15000, what = 'condition', every = 50 } = {}) {
  log('waiting for', what);
  const end = Date.now() + timeout;
  let last;
  let error;
  for (;;) {
    try {
      last = await fn();
      error = null;
    } catch (e) {
      last = null;
      error = e;
    }
    if (last) {
      log('  got', what, `after ${Date.now() - end + timeout} ms`);
      return last;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${error ? `: ${error.message}` : ''}`);
    await sleep(every);
  }
}

// ---- X side ---------------------------------------------------------------------------------

export function run(cmd, args, { allowFail = false } = {}) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { maxBuffer: 64 << 20, encoding: 'buffer' }, (err, stdout, stderr) => {
      if (err && !allowFail) {
        reject(new Error(`${cmd} ${args.join(' ')}: ${err.message} ${String(stderr)}`));
        return;
      }
      resolve(stdout);
    });
  });
}

const text = async (cmd, args, opts) => String(await run(cmd, args, opts));

export async function xprop(win, name, extra = []) {
  return text('xprop', [...extra, '-notype', ...(win === 'root' ? ['-root'] : ['-id', String(win)]), name], { allowFail: true });
}

// The numbers of a CARDINAL/WINDOW property, or null when the window lacks it.
export async function xpropNumbers(win, name, extra = []) {
  const out = await xprop(win, name, extra);
  if (/not found|no such/i.test(out)) return null;
  // "NAME = 1, 2" or, for windows, "NAME: window id # 0x1, 0x2".
  const m = /^[^:=]*[:=]\s*(.*)$/s.exec(out);
  if (!m) return null;
  return (m[1].match(/0x[0-9a-f]+|-?\d+/gi) || []).map(Number);
}

export async function windowName(win) {
  const out = await xprop(win, '_NET_WM_NAME');
  const m = /= "(.*)"/.exec(out) || /= "(.*)"/.exec(await xprop(win, 'WM_NAME'));
  return m ? m[1] : null;
}

// Absolute position of the client area, its size, map state and override-redirect flag.
export async function geometry(win) {
  const out = await text('xwininfo', ['-id', String(win)], { allowFail: true });
  const num = (label) => {
    const m = new RegExp(`${label}:\\s*(-?\\d+)`).exec(out);
    return m ? Number(m[1]) : NaN;
  };
  return {
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    w: num('Width'),
    h: num('Height'),
    viewable: /Map State: IsViewable/.test(out),
    override: /Override Redirect State: yes/.test(out),
  };
}

export async function clientList() {
  return (await xpropNumbers('root', '_NET_CLIENT_LIST')) || [];
}

// Every window carrying _NET_WM_PID == pid (mapped or not).
export async function windowsOfPid(pid) {
  const out = await text('xdotool', ['search', '--all', '--pid', String(pid)], { allowFail: true });
  return out.split(/\s+/).filter(Boolean).map(Number);
}

async function descendants(win) {
  const out = await text('xwininfo', ['-tree', '-id', String(win)], { allowFail: true });
  return new Set((out.match(/^\s+0x[0-9a-f]+/gim) || []).map((s) => Number(s.trim())));
}

// The tray host's dock windows (trayer names its class "trayer").
export async function trayHosts() {
  const hosts = [];
  for (const w of await clientList()) {
    if (/"trayer"/i.test(await xprop(w, 'WM_CLASS'))) hosts.push(w);
  }
  return hosts;
}

// Tray icons of a process: its windows embedded under the tray host.
export async function trayIcons(pid) {
  const inTray = new Set();
  for (const host of await trayHosts()) for (const w of await descendants(host)) inTray.add(w);
  const icons = [];
  for (const w of await windowsOfPid(pid)) {
    if (inTray.has(w) && (await geometry(w)).viewable) icons.push(w);
  }
  return icons;
}

// Top-level windows of the process that are on screen: not tray icons, not popups.
export async function shownWindows(pid) {
  const tray = new Set(await trayIcons(pid));
  const shown = [];
  for (const w of await windowsOfPid(pid)) {
    if (tray.has(w)) continue;
    const g = await geometry(w);
    if (g.viewable && !g.override) shown.push(w);
  }
  return shown;
}

// Open popups (menus) of the process. The tray icon's tooltip is left out: it is an override
// window too, and it comes by itself once the pointer rests on the icon.
export async function popups(pid) {
  const tray = new Set(await trayIcons(pid));
  const out = [];
  for (const w of await windowsOfPid(pid)) {
    if (tray.has(w)) continue;
    const g = await geometry(w);
    if (!g.viewable || !g.override) continue;
    if (/= _NET_WM_WINDOW_TYPE_TOOLTIP\b/.test(await xprop(w, '_NET_WM_WINDOW_TYPE'))) continue;
    out.push(w);
  }
  return out;
}

// The one window of the process on screen, or null.
export async function shownWindow(pid) {
  const shown = await shownWindows(pid);
  return shown.length === 1 ? shown[0] : null;
}

export async function mainWindow(pid, what = 'the main window on screen') {
  return until(() => shownWindow(pid), { what });
}

// RandR monitors as xrandr lists them: [{name, x, y, w, h}].
export async function monitors() {
  const out = await text('xrandr', ['--listmonitors']);
  const list = [];
  for (const m of out.matchAll(/^\s*\d+:\s+[+*]*(\S+)\s+(\d+)\/\d+x(\d+)\/\d+\+(-?\d+)\+(-?\d+)/gm)) {
    list.push({ name: m[1], w: Number(m[2]), h: Number(m[3]), x: Number(m[4]), y: Number(m[5]) });
  }
  return list;
}

// The work area of the monitor holding the centre of g: the monitor cut by _NET_WORKAREA.
export async function workAreaAt(g) {
  const cx = g.x + g.w / 2;
  const cy = g.y + g.h / 2;
  const mons = await monitors();
  const mon = mons.find((m) => cx >= m.x && cx < m.x + m.w && cy >= m.y && cy < m.y + m.h) || mons[0];
  const wa = ((await xpropNumbers('root', '_NET_WORKAREA')) || []).slice(0, 4);
  if (wa.length < 4) return { ...mon, monitor: mon };
  const x = Math.max(mon.x, wa[0]);
  const y = Math.max(mon.y, wa[1]);
  const r = Math.min(mon.x + mon.w, wa[0] + wa[2]);
  const b = Math.min(mon.y + mon.h, wa[1] + wa[3]);
  return { x, y, w: r - x, h: b - y, monitor: mon };
}

export async function clickAt(x, y, button = 1) {
  // No --sync: it waits for a motion event, and there is none when the pointer is already there.
  await run('xdotool', ['mousemove', String(Math.round(x)), String(Math.round(y)), 'click', String(button)]);
}

export async function clickCentre(win, button = 1) {
  const g = await geometry(win);
  await clickAt(g.x + g.w / 2, g.y + g.h / 2, button);
}

// The room's share video (#sharevideo) as { w, h, px: [r, g, b] } at (x, y), fractions of its size;
// null until it has a stream and a size.
export function sharedVideoPixel(frame, x = 0.5, y = 0.5) {
  return frame.evaluate(([fx, fy]) => {
    const v = document.getElementById('sharevideo');
    if (!v.srcObject || !v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const d = g.getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data;
    return { w: c.width, h: c.height, px: [d[0], d[1], d[2]] };
  }, [x, y]);
}

// One step on the tray: `act`, then `done` within `timeout`. A click or a key that comes while the
// tray host or the window manager is still settling can be lost on a busy machine, so the step is
// tried again (every tray step is harmless to repeat), after closing a menu it left open.
export async function trayStep(pid, what, act, done, { tries = 3, timeout = 5000 } = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      await act();
      return await until(done, { what, timeout });
    } catch (e) {
      if (attempt >= tries) throw e;
      log('trying again:', what);
      if ((await popups(pid)).length) await run('xdotool', ['key', 'Escape']);
      await until(async () => (await popups(pid)).length === 0, { what: 'the menu to close' });
    }
  }
}

// Opens the tray icon's menu and presses `keys` in it.
export async function trayMenuKeys(pid, icon, keys) {
  await clickCentre(icon, 3);
  await until(async () => (await popups(pid)).length === 1, { what: 'the tray menu' });
  await run('xdotool', ['key', ...keys]);
}

// ---- screenshots ----------------------------------------------------------------------------

// A window's pixels through xwd: { w, h, at(x, y) -> [r, g, b], png() -> Buffer }.
export async function grab(win) {
  const buf = await run('xwd', ['-silent', '-id', String(win)]);
  const u = (i) => buf.readUInt32BE(i * 4);
  const headerSize = u(0);
  const [w, h] = [u(4), u(5)];
  const byteOrder = u(7);
  const bpp = u(11);
  const bpl = u(12);
  const masks = [u(14), u(15), u(16)];
  const ncolors = u(19);
  const data = headerSize + ncolors * 12;
  if (bpp !== 32) throw new Error(`xwd: ${bpp} bits per pixel`);
  const shift = (m) => Math.log2(m & -m);
  const at = (x, y) => {
    const o = data + y * bpl + x * 4;
    const v = byteOrder === 0 ? buf.readUInt32LE(o) : buf.readUInt32BE(o);
    return masks.map((m) => (v & m) >>> shift(m));
  };
  const png = () => {
    const raw = Buffer.alloc((w * 3 + 1) * h);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const [r, g, b] = at(x, y);
        const o = y * (w * 3 + 1) + 1 + x * 3;
        raw[o] = r;
        raw[o + 1] = g;
        raw[o + 2] = b;
      }
    }
    const chunk = (type, body) => {
      const len = Buffer.alloc(4);
      len.writeUInt32BE(body.length);
      const tb = Buffer.concat([Buffer.from(type, 'latin1'), body]);
      const crc = Buffer.alloc(4);
      crc.writeUInt32BE(zlib.crc32(tb));
      return Buffer.concat([len, tb, crc]);
    };
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(w, 0);
    ihdr.writeUInt32BE(h, 4);
    ihdr[8] = 8;
    ihdr[9] = 2;
    return Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
    ]);
  };
  return { w, h, at, png };
}

export function saveArtifact(name, data) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  fs.writeFileSync(file, data);
  return file;
}

export const near = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);
export const hex = (c) => `#${c.map((v) => v.toString(16).padStart(2, '0')).join('')}`;

// ---- room servers ---------------------------------------------------------------------------

const { sendFile } = sendFileModule;

// The room fixture over http on `host` (any free port).
export function serveRoom(host = '127.0.0.1') {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    sendFile(ROOM, url.pathname, res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      resolve({
        origin: `http://${host}:${port}`,
        url: `http://${host}:${port}/index.html`,
        close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
      });
    });
  });
}

// ---- the program ----------------------------------------------------------------------------

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The remote-debugging port answers. No keep-alive: an idle pooled socket would keep the test
// process alive for seconds after its last test.
export function debuggingPortAnswers(port) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/json/version', agent: false }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on('error', () => resolve(false));
  });
}

export const settingsText = (s) => [
  '{',
  `  "server_url": ${JSON.stringify(s.server_url)},`,
  `  "start_mode": ${JSON.stringify(s.start_mode)},`,
  `  "audio_device": ${JSON.stringify(s.audio_device)}`,
  '}',
].join('\n');

// Makes a fresh folder for one program: app/talvoro (a copy), home/, config/.
export function makeHome(prefix = 'talvoro-shell-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const app = path.join(dir, 'app');
  fs.mkdirSync(app);
  fs.mkdirSync(path.join(dir, 'home'));
  fs.mkdirSync(path.join(dir, 'config'));
  fs.copyFileSync(path.join(BUILD, 'talvoro'), path.join(app, 'talvoro'));
  fs.chmodSync(path.join(app, 'talvoro'), 0o755);
  return {
    dir,
    app,
    exe: path.join(app, 'talvoro'),
    settingsFile: path.join(app, 'talvoro.json'),
    configHome: path.join(dir, 'config'),
    autostartFile: path.join(dir, 'config', 'autostart', 'talvoro.desktop'),
  };
}

// Starts the program. opts: home (from makeHome; a fresh one otherwise), settings (written
// beside the copy first), args, wrap (a command prefix, e.g. a namespace or another user), env.
// Resolves when its remote-debugging port answers and its main page is there.
export async function start(t, opts = {}) {
  const home = opts.home || makeHome();
  if (opts.settings) fs.writeFileSync(home.settingsFile, settingsText(opts.settings));
  const cdp = await freePort();
  const env = { ...process.env };
  // With a session bus the tray would go through StatusNotifier; the tests look at the XEmbed tray.
  delete env.DBUS_SESSION_BUS_ADDRESS;
  Object.assign(env, {
    HOME: path.join(home.dir, 'home'),
    XDG_CONFIG_HOME: home.configHome,
    XDG_DATA_HOME: path.join(home.dir, 'home', '.local', 'share'),
    XDG_CACHE_HOME: path.join(home.dir, 'home', '.cache'),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${cdp}`,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream',
    ...(opts.env || {}),
  });
  const argv = [...(opts.wrap || []), home.exe, ...(opts.args || [])];
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let exit = null;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    exit = { code, signal };
    resolve(exit);
  }));
  const app = {
    ...home,
    home,
    child,
    pid: child.pid,
    cdp,
    exited,
    output: () => output,
    browser: null,
    page: null,
    get exit() { return exit; },
  };
  app.ownsHome = !opts.home;
  t.after(() => stop(app));
  await until(async () => {
    if (exit) throw new Error(`the program ended (${JSON.stringify(exit)}): ${output}`);
    return debuggingPortAnswers(cdp);
  }, { what: 'the remote-debugging port', timeout: 30000 });
  app.browser = await chromium.connectOverCDP(`http://127.0.0.1:${cdp}`, { noDefaults: true });
  app.page = await until(() => app.browser.contexts().flatMap((c) => c.pages())
    .find((p) => p.url().startsWith(`${SHELL_ORIGIN}/`)), { what: 'the main page' });
  await until(() => app.page.evaluate(() => document.readyState === 'complete'), { what: 'the main page loaded' });
  return app;
}

// Ends the program if it still runs; removes its folder when start() made it.
export async function stop(app) {
  try {
    await app.browser?.close();
  } catch (_) { /* already gone */ }
  if (!app.exit) {
    app.child.kill('SIGTERM');
    const done = await Promise.race([app.exited, sleep(5000).then(() => null)]);
    if (!done) app.child.kill('SIGKILL');
    await app.exited;
  }
  // The engine's helper processes inherit the output pipes and may outlive the program a while;
  // an open pipe would keep the test process alive.
  app.child.stdout.destroy();
  app.child.stderr.destroy();
  if (app.ownsHome) removeHome(app.home);
}

// Folders go when the test process ends: by then every program of this file has been stopped
// (a folder removed under a running program fills up again).
const homesToRemove = new Set();
process.on('exit', () => {
  if (process.env.TALVORO_KEEP) return;
  for (const dir of homesToRemove) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    } catch (_) { /* left in the temporary folder */ }
  }
});

export function removeHome(home) {
  homesToRemove.add(home.dir);
}

// Calls the bridge in a frame; resolves { ok } or { err, type }.
export function invoke(frame, command, args) {
  return frame.evaluate(([c, a, hasArgs]) => {
    const b = window.talvoroBridge;
    let p;
    try {
      p = hasArgs ? b.core.invoke(c, a) : b.core.invoke(c);
    } catch (e) {
      return { thrown: String(e) };
    }
    return Promise.resolve(p).then((ok) => ({ ok }), (err) => ({ err, type: typeof err }));
  }, [command, args === undefined ? null : args, args !== undefined]);
}

// The frame showing url (and loaded), under the main page.
export async function frameAt(app, url, what = url) {
  return until(async () => {
    const f = app.page.frames().find((fr) => fr.url() === url);
    if (!f) return null;
    return (await f.evaluate(() => document.readyState === 'complete')) ? f : null;
  }, { what: `frame ${what}` });
}

// A fresh connection of the driver to the program: app.browser and app.page are the new one's.
export async function reconnect(app) {
  log('connecting afresh');
  await app.browser.close();
  app.browser = await chromium.connectOverCDP(`http://127.0.0.1:${app.cdp}`, { noDefaults: true });
  app.page = await until(() => app.browser.contexts().flatMap((c) => c.pages())
    .find((p) => p.url().startsWith(`${SHELL_ORIGIN}/`)), { what: 'the main page' });
}

// Which process listens on the capture port (from /proc, no tools needed).
export function captureListenerPids() {
  const hexPort = CAPTURE_PORT.toString(16).toUpperCase().padStart(4, '0');
  const inodes = new Set();
  for (const f of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let lines = [];
    try {
      lines = fs.readFileSync(f, 'utf8').split('\n').slice(1);
    } catch (_) { continue; }
    for (const line of lines) {
      const cols = line.trim().split(/\s+/);
      if (cols.length > 9 && cols[1].endsWith(`:${hexPort}`) && cols[3] === '0A') inodes.add(cols[9]);
    }
  }
  const pids = new Set();
  for (const p of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    let fds = [];
    try {
      fds = fs.readdirSync(`/proc/${p}/fd`);
    } catch (_) { continue; }
    for (const fd of fds) {
      let target = '';
      try {
        target = fs.readlinkSync(`/proc/${p}/fd/${fd}`);
      } catch (_) { continue; }
      const m = /^socket:\[(\d+)\]$/.exec(target);
      if (m && inodes.has(m[1])) pids.add(Number(p));
    }
  }
  return [...pids];
}

// The process and all its descendants (the engine's helpers), from /proc.
export function processTree(root) {
  const children = new Map();
  for (const p of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    const stat = readIf(`/proc/${p}/stat`);
    if (!stat) continue;
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(p));
  }
  const out = [];
  const walk = (p) => { out.push(p); for (const c of children.get(p) || []) walk(c); };
  walk(root);
  return out;
}

// Resident memory of a process in bytes (0 once it is gone).
export function residentBytes(pid) {
  const m = /^VmRSS:\s*(\d+) kB/m.exec(readIf(`/proc/${pid}/status`) || '');
  return m ? Number(m[1]) * 1024 : 0;
}

export function readIf(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (_) {
    return null;
  }
}
