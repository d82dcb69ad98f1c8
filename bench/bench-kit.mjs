// What the page benchmarks (bench/share-rate, bench/receiver-quality) share: waiting, per-process
// CPU from /proc, a raw DevTools client, Debian's Chromium over a DevTools pipe, the development
// capture host in a folder of its own, and the children they start.
// Only the Page, Runtime and Target (attach) domains are used: a driver that watches the network
// copies every picture message.
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');

export const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const log = (...a) => console.error(new Date().toISOString().slice(11, 19), ...a);

export async function until(what, f, ms = 20000, every = 100) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await f();
      if (v) return v;
    } catch (e) { last = e; }
    if (Date.now() > end) throw new Error(`timeout: ${what}${last ? ` (${last.message})` : ''}`);
    await sleep(every);
  }
}

// Parses "--name=value" arguments into a copy of `defaults` (numbers stay numbers); exits on others.
export function parseOptions(defaults, argv = process.argv.slice(2)) {
  const opts = { ...defaults };
  for (const a of argv) {
    const m = /^--(\w+)=(.*)$/.exec(a);
    if (!m || !(m[1] in opts)) {
      console.error(`unknown option ${a}; options: ${Object.keys(opts).map((k) => `--${k}=${opts[k]}`).join(' ')}`);
      process.exit(2);
    }
    opts[m[1]] = typeof opts[m[1]] === 'number' ? Number(m[2]) : m[2];
    if (typeof defaults[m[1]] === 'number' && !Number.isFinite(opts[m[1]])) {
      console.error(`--${m[1]} takes a number, not "${m[2]}"`);
      process.exit(2);
    }
  }
  return opts;
}

export const median = (xs) => {
  const v = xs.filter((x) => x != null && !Number.isNaN(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  const m = Math.floor(v.length / 2);
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};

// The most frequent value ('—' when there is none).
export const mode = (xs) => {
  const c = new Map();
  for (const x of xs) if (x) c.set(x, (c.get(x) || 0) + 1);
  return [...c].sort((a, b) => b[1] - a[1])[0]?.[0] || '—';
};

export function loadAverage() {
  return readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

// ---- /proc ----------------------------------------------------------------------------------

export function procTable() {
  const table = new Map();
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      table.set(Number(p), { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch { /* gone */ }
  }
  return table;
}

export function treeOf(table, root) {
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const [c, v] of table) if (v.ppid === p) walk(c);
  };
  if (table.has(root)) walk(root);
  return out;
}

// CPU seconds of each named group of process trees.
export function cpuNow(groups) {
  const table = procTable();
  const out = {};
  for (const [name, roots] of Object.entries(groups)) {
    let ticks = 0;
    for (const r of roots) for (const p of treeOf(table, r)) ticks += table.get(p).ticks;
    out[name] = ticks / TICK;
  }
  return out;
}

export function rssMb(root) {
  let kb = 0;
  for (const p of treeOf(procTable(), root)) {
    try {
      kb += Number(/^Rss:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))[1]);
    } catch { /* gone */ }
  }
  return Math.round(kb / 1024);
}

// ---- DevTools ---------------------------------------------------------------------------------

export class Cdp {
  constructor(send) {
    this.sendRaw = send;
    this.id = 0;
    this.pending = new Map();
    this.listeners = [];
  }

  receive(text) {
    const msg = JSON.parse(text);
    if (msg.id && this.pending.has(msg.id)) {
      const { ok, fail } = this.pending.get(msg.id);
      this.pending.delete(msg.id);
      if (msg.error) fail(new Error(msg.error.message));
      else ok(msg.result);
    } else if (msg.method) {
      for (const l of this.listeners) l(msg);
    }
  }

  call(method, params = {}, sessionId) {
    const id = ++this.id;
    return new Promise((ok, fail) => {
      this.pending.set(id, { ok, fail });
      this.sendRaw(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
    });
  }
}

// A page (or frame) to evaluate in: session and execution context.
export class Target {
  constructor(cdp, sessionId, contextId) {
    Object.assign(this, { cdp, sessionId, contextId });
  }

  async eval(expression, { gesture = false } = {}) {
    const r = await this.cdp.call('Runtime.evaluate', {
      expression, awaitPromise: true, returnByValue: true, userGesture: gesture,
      ...(this.contextId ? { contextId: this.contextId } : {}),
    }, this.sessionId);
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
    return r.result.value;
  }
}

// ---- children ---------------------------------------------------------------------------------

const children = new Set();
export function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}
export async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 3000);
  await ended;
  clearTimeout(t);
}
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });
process.on('SIGINT', () => process.exit(130));
process.on('SIGTERM', () => process.exit(143));

export function freePort() {
  return new Promise((r) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => r(port));
    });
  });
}

export function settingsText(url) {
  return `{\n  "server_url": "${url}",\n  "start_mode": "off",\n  "audio_device": ""\n}`;
}

// The capture server for the share path in Chromium: the development host of `build`, in a
// folder of its own so that its talvoro.json names the page's origin.
export async function startTelaHost(build, dir, pageUrl) {
  copyFileSync(join(build, 'talvoro-tela-host'), join(dir, 'talvoro-tela-host'));
  execFileSync('chmod', ['+x', join(dir, 'talvoro-tela-host')]);
  writeFileSync(join(dir, 'talvoro.json'), settingsText(new URL(pageUrl).origin + '/'));
  const host = track(spawn(join(dir, 'talvoro-tela-host'), [], { stdio: ['ignore', 'pipe', 'pipe'] }));
  host.stdout.on('data', () => {});
  host.stderr.on('data', () => {});
  await until('capture host', () => new Promise((r) => {
    const s = net.connect(18772, '127.0.0.1', () => { s.destroy(); r(true); });
    s.on('error', () => r(false));
  }), 5000);
  return host;
}

// Debian's Chromium on the display, driven over a DevTools pipe: opens `pageUrl` with `script`
// evaluated before the page's own, and resolves once `ready` (an expression) is true there.
export async function launchChromium({ dir, pageUrl, script, ready, args = [], position = '100,100', size = '1100,700' }) {
  const all = [
    '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--ozone-platform=x11', `--user-data-dir=${join(dir, 'profile')}`,
    `--window-position=${position}`, `--window-size=${size}`,
    '--autoplay-policy=no-user-gesture-required',
    // A covered window would stop drawing its videos.
    '--disable-backgrounding-occluded-windows', '--disable-renderer-backgrounding', '--disable-background-timer-throttling',
    ...args,
    '--remote-debugging-pipe', 'about:blank',
  ];
  const child = track(spawn('/usr/bin/chromium', all, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] }));
  child.stderr.on('data', () => {});
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  const cdp = new Cdp((text) => toBrowser.write(text + '\0'));
  let buf = '';
  fromBrowser.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\0')) >= 0) {
      cdp.receive(buf.slice(0, i));
      buf = buf.slice(i + 1);
    }
  });
  const targetId = await until('page target', async () => {
    const { targetInfos } = await cdp.call('Target.getTargets');
    return targetInfos.find((t) => t.type === 'page')?.targetId;
  });
  const { sessionId } = await cdp.call('Target.attachToTarget', { targetId, flatten: true });
  await cdp.call('Page.enable', {}, sessionId);
  if (script) await cdp.call('Page.addScriptToEvaluateOnNewDocument', { source: script }, sessionId);
  await cdp.call('Page.navigate', { url: pageUrl }, sessionId);
  const page = new Target(cdp, sessionId, null);
  await until('page loaded', async () => (await page.eval('document.readyState')) === 'complete' && (await page.eval(ready)));
  return { child, root: child.pid, page, cdp, sessionId };
}

// The real program of `build` with `pageUrl` as its room, driven over its DevTools socket: resolves
// with the room frame's context once `ready` (an expression) is true there.
export async function launchTalvoro({ build, dir, pageUrl, ready }) {
  copyFileSync(join(build, 'talvoro'), join(dir, 'talvoro'));
  execFileSync('chmod', ['+x', join(dir, 'talvoro')]);
  writeFileSync(join(dir, 'talvoro.json'), settingsText(pageUrl));
  const port = await freePort();
  const env = { ...process.env, HOME: dir, XDG_CONFIG_HOME: join(dir, 'config'), XDG_CACHE_HOME: join(dir, 'cache'),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const child = track(spawn(join(dir, 'talvoro'), [], { env, stdio: ['ignore', 'ignore', 'ignore'] }));
  const list = await until('program DevTools', () => new Promise((r, f) => {
    http.get(`http://127.0.0.1:${port}/json/list`, (res) => {
      let s = '';
      res.on('data', (d) => { s += d; });
      res.on('end', () => r(JSON.parse(s)));
    }).on('error', f);
  }).then((l) => l.find((t) => t.type === 'page' && t.url.startsWith('talvoro:')) && l));
  const shell = list.find((t) => t.type === 'page' && t.url.startsWith('talvoro:'));
  const ws = new WebSocket(shell.webSocketDebuggerUrl, { perMessageDeflate: false });
  await new Promise((r, f) => { ws.once('open', r); ws.once('error', f); });
  const cdp = new Cdp((text) => ws.send(text));
  ws.on('message', (d) => cdp.receive(String(d)));
  // The room frame may run in a renderer of its own: its contexts then come through an
  // attached session rather than the shell page's.
  const contexts = [];
  cdp.listeners.push((m) => {
    if (m.method === 'Runtime.executionContextCreated') contexts.push({ ...m.params.context, sessionId: m.sessionId || null });
    if (m.method === 'Target.attachedToTarget') {
      const { sessionId } = m.params;
      cdp.call('Runtime.enable', {}, sessionId).catch(() => {});
      cdp.call('Runtime.runIfWaitingForDebugger', {}, sessionId).catch(() => {});
    }
  });
  await cdp.call('Runtime.enable');
  await cdp.call('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: false, flatten: true }).catch(() => {});
  const origin = new URL(pageUrl).origin;
  const page = await until('room frame', async () => {
    const ctx = contexts.filter((c) => c.origin === origin && c.auxData?.isDefault).at(-1);
    if (!ctx) return null;
    const t = new Target(cdp, ctx.sessionId, ctx.id);
    return (await t.eval('document.readyState')) === 'complete' && (await t.eval(ready)) && t;
  });
  return { child, root: child.pid, page, close: () => ws.close() };
}
