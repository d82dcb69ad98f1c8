// The Windows capture host under Wine, seen from a Linux WebSocket client: the list
// with the Win32 test windows and monitor "1", thumbnails in their windows' colours,
// a window share through the GDI soft engine (JPEG also when it asks for VP8), a monitor share that Wine cannot serve,
// the log and settings beside the .exe, and a taken port.
// Run by tests/win/run inside scripts/wine-kit (WINE and WINEPREFIX set).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { jpegColour, list, near, ORIGIN, PORT, start, useHostKey, waitFor } from '../integration/capture-helpers.mjs';
import net from 'node:net';

const repo = resolve(new URL('../..', import.meta.url).pathname);
const build = resolve(repo, process.env.TALVORO_WIN_BUILD ?? 'build-win');
const WINE = process.env.WINE;
assert.ok(WINE && process.env.WINEPREFIX, 'run inside scripts/wine-kit');

// Known gaps of Wine: no Windows.Graphics.Capture (so window shares take the GDI
// engine), no desktop duplication, no loopback capture, and PrintWindow without its
// full-content flag (paint-only windows come back black: the screen fallback shows).
const underWine = Boolean(process.env.WINEPREFIX);

const portOpen = (port) => new Promise((res) => {
  const s = net.connect(port, '127.0.0.1');
  s.once('connect', () => { s.destroy(); res(true); });
  s.once('error', () => res(false));
});

const workDir = mkdtempSync(join(tmpdir(), 'talvoro-win-cwd-'));

// A copy of the host in a folder of its own with its talvoro.json; run from another
// folder, so "beside the .exe" is not mistaken for "in the working folder".
function hostCopy() {
  const dir = mkdtempSync(join(tmpdir(), 'talvoro-win-host-'));
  copyFileSync(join(build, 'talvoro-tela-host.exe'), join(dir, 'talvoro-tela-host.exe'));
  writeFileSync(join(dir, 'talvoro.json'),
    JSON.stringify({ server_url: `${ORIGIN}/`, start_mode: 'off', audio_device: '' }, null, 2));
  const child = spawn(WINE, [join(dir, 'talvoro-tela-host.exe')], { cwd: workDir, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((res) => child.once('exit', (code) => res(code)));
  return {
    dir, child, exited,
    output: () => output,
    log: () => (existsSync(join(dir, 'talvoro-shell.log')) ? readFileSync(join(dir, 'talvoro-shell.log'), 'utf8') : ''),
  };
}

let host;
let windows;
let ids;

before(async () => {
  host = hostCopy();
  assert.ok(await waitFor(() => portOpen(PORT), 30000, 100), `host did not listen: ${host.output()}`);
  await useHostKey(host.dir);
  windows = spawn(WINE, [join(build, 'test_windows.exe')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const first = await new Promise((res, rej) => {
    createInterface({ input: windows.stdout }).once('line', res);
    windows.once('exit', (code) => rej(new Error(`test_windows exited ${code}`)));
  });
  ids = JSON.parse(first.trim());
});

after(async () => {
  windows?.stdin.end();
  for (const child of [windows, host?.child]) {
    if (child && child.exitCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    }
  }
  if (host) rmSync(host.dir, { recursive: true, force: true });
  rmSync(workDir, { recursive: true, force: true });
});

test('the list names the test windows by their UTF-8 titles, leaves out the rest, and has monitor "1"', async () => {
  // The window manager maps the windows a moment after they are made: ask until both show.
  let got;
  await waitFor(async () => {
    got = await list();
    const listed = got.reply.windows.map((w) => w.id);
    return listed.includes(ids.red) && listed.includes(ids.green);
  }, 15000, 200);
  const { reply, thumbs } = got;
  const byId = new Map(reply.windows.map((w) => [w.id, w]));
  const cases = [
    { key: 'red', title: 'Talvoro vermelho ção ✓', colour: 'dc1e1e' },
    { key: 'green', title: 'Árvore verde 森', colour: '1ec83c' },
  ];
  for (const c of cases) {
    const entry = byId.get(ids[c.key]);
    assert.ok(entry, `${c.key} window listed: ${JSON.stringify(reply.windows)}`);
    assert.equal(entry.title, c.title);
    assert.equal(entry.process.toLowerCase(), 'test_windows.exe');
    const thumb = thumbs.find((t) => t.kind === 'window' && t.id === ids[c.key]);
    assert.ok(thumb, `thumbnail of the ${c.key} window`);
    const { rgb } = jpegColour(Buffer.from(thumb.image, 'base64'));
    assert.ok(near(rgb, c.colour, 40), `${c.key} thumbnail colour ${rgb.map(Math.round)}`);
  }
  for (const key of ['tool', 'small', 'minimised']) {
    assert.ok(!byId.has(ids[key]), `${key} window left out`);
  }
  // Sorted by the titles' bytes: "T..." before "Á..." (0x54 < 0xC3).
  const titles = reply.windows.map((w) => w.title);
  assert.ok(titles.indexOf('Talvoro vermelho ção ✓') < titles.indexOf('Árvore verde 森'));
  const monitor = reply.monitors.find((m) => m.id === '1');
  assert.ok(monitor, `monitor 1 listed: ${JSON.stringify(reply.monitors)}`);
  assert.equal(typeof monitor.name, 'string');
  const screen = thumbs.find((t) => t.kind === 'monitor' && t.id === '1');
  assert.ok(screen, 'monitor thumbnail');
  const { width, height } = jpegColour(Buffer.from(screen.image, 'base64'));
  assert.ok(width >= 2 && width <= 360 && height >= 2 && height <= 360, `monitor thumbnail ${width}x${height}`);
});

// The green window draws only in WM_PAINT: under Wine its PrintWindow picture is black
// and both its thumbnail and its share show the screen fallback.
test('a window share streams the window\'s colour through the GDI soft engine', async () => {
  const share = await start('window', ids.green);
  const reply = await share.replied;
  assert.equal(reply?.ok, true, JSON.stringify(reply));
  if (underWine) assert.equal(reply.audio, false, 'Wine has no loopback capture');
  assert.ok(await waitFor(() => share.pictures.length >= 3, 15000, 50), 'pictures arrive');
  for (const picture of share.pictures.slice(0, 3)) {
    assert.equal(picture.tag, 0x01);
    const { rgb } = jpegColour(picture.jpeg);
    assert.ok(near(rgb, '1ec83c', 40), `picture colour ${rgb.map(Math.round)}`);
  }
  assert.match(host.log(), /tela soft=gdi \(sem caixa amarela\)/);
  share.ws.close();
  await share.ended;
  assert.ok(await waitFor(() => /tela fechada/.test(host.log()), 10000, 50), host.log());
});

// The Windows build has no VP8 yet: it ignores the ask and sends JPEG, which every page reads.
test('a share that asks for VP8 gets JPEG pictures (tag 1)', async () => {
  const share = await start('window', ids.green, { extra: { video: 'vp8' } });
  const reply = await share.replied;
  assert.equal(reply?.ok, true, JSON.stringify(reply));
  assert.ok(await waitFor(() => share.pictures.length >= 1, 15000, 50), 'pictures arrive');
  share.ws.close();
  await share.ended;
  assert.deepEqual([...new Set(share.pictures.map((p) => p.tag))], [0x01]);
  const { rgb } = jpegColour(share.pictures[0].jpeg);
  assert.ok(near(rgb, '1ec83c', 40), `picture colour ${rgb.map(Math.round)}`);
  assert.ok(await waitFor(() => (host.log().match(/tela fechada/g) ?? []).length >= 2, 10000, 50), host.log());
});

test('a monitor share that Wine cannot duplicate answers ok false and logs the soft engine\'s text', async () => {
  const share = await start('monitor', '1');
  const reply = await share.replied;
  if (underWine) {
    assert.deepEqual(reply, { error: 'a captura do Windows nao abriu', ok: false });
    assert.match(host.log(), /tela soft: .+/);
  } else {
    assert.equal(reply?.ok, true, JSON.stringify(reply));
  }
  await share.ended;
});

test('the log and talvoro.json live beside the .exe, and a second host logs the taken port', async () => {
  assert.ok(existsSync(join(host.dir, 'talvoro-shell.log')));
  assert.ok(!existsSync(join(workDir, 'talvoro-shell.log')), 'no log in the working folder');
  const second = hostCopy();
  try {
    let timer;
    const code = await Promise.race([second.exited, new Promise((r) => { timer = setTimeout(r, 30000, 'still running'); })]);
    clearTimeout(timer);
    assert.equal(code, 1, second.output());
    assert.match(second.log(), new RegExp(`porta da tela ${PORT} ocupada: .+`));
  } finally {
    if (second.child.exitCode === null) second.child.kill('SIGKILL');
    rmSync(second.dir, { recursive: true, force: true });
  }
});

