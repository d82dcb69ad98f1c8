// Shared pieces of the capture integration tests: a private copy of a capture host,
// a test-window process, WebSocket clients for list and start, and JPEG colours.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import net from 'node:net';
import jpeg from 'jpeg-js';
import WebSocket from 'ws';
import { hostKey, makeTicket } from '../tools/capture-tickets.mjs';

export const repo = resolve(new URL('../..', import.meta.url).pathname);
export const build = resolve(repo, process.env.TALVORO_BUILD ?? 'build');
export const ORIGIN = 'http://127.0.0.1:8080';
export const PORT = 18772;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A reply as the tests compare it: its proof of the host's key checked, then left out.
function proven(reply, proof) {
  if (!reply || reply.proof === undefined) return reply;
  if (reply.proof !== proof) throw new Error(`a reply without the key's proof: ${JSON.stringify(reply)}`);
  const { proof: _, ...rest } = reply;
  return rest;
}

// The key of the host serving each port, read from its folder when it starts.
const keys = new Map();
export const keyFor = (port = PORT) => keys.get(port);
// For a host started some other way: its key, read from its folder once it listens.
export async function useHostKey(dir, port = PORT) {
  keys.set(port, await hostKey(dir));
}

async function portOpen(port) {
  return new Promise((res) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); res(true); });
    s.once('error', () => res(false));
  });
}

// A copy of `binary` in a fresh folder with its own talvoro.json and log.
// The server closes connections first, so its port stays in TIME_WAIT for a minute
// after a host ends: start each host once per run.
export async function startHost(binary = join(build, 'talvoro-tela-host'), args = [], port = PORT) {
  const dir = mkdtempSync(join(tmpdir(), 'talvoro-cap-'));
  const exe = join(dir, basename(binary));
  copyFileSync(binary, exe);
  writeFileSync(join(dir, 'talvoro.json'),
    JSON.stringify({ server_url: `${ORIGIN}/`, start_mode: 'off', audio_device: '' }, null, 2));
  const child = spawn(exe, args, { cwd: dir, stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`host exited: ${output}`);
    if (await portOpen(port)) break;
    await sleep(25);
  }
  const key = await hostKey(dir);
  keys.set(port, key);
  // A process ended by a signal keeps exitCode null, and its 'exit' has been emitted already.
  const gone = () => child.exitCode !== null || child.signalCode !== null;
  const ended = () => (gone() ? Promise.resolve() : new Promise((r) => child.once('exit', r)));
  return {
    pid: child.pid,
    port,
    dir,
    key,
    // Null while the host runs, else its exit code or the signal that ended it.
    exited: () => (gone() ? child.exitCode ?? child.signalCode : null),
    log: () => (existsSync(join(dir, 'talvoro-shell.log')) ? readFileSync(join(dir, 'talvoro-shell.log'), 'utf8') : ''),
    threads: () => Number(/Threads:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]),
    rss: () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]),
    // Ends the host's input (hosts that end on it exit normally); resolves with its exit
    // code, or the signal's name when one ended it.
    async endInput() {
      child.stdin.end();
      await ended();
      return child.exitCode ?? child.signalCode;
    },
    async stop() {
      if (!gone()) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
      rmSync(dir, { recursive: true, force: true });
    },
    output: () => output,
  };
}

// One test_window process; `cmd` sends a command and resolves with its answer.
export function startWindows(binary = join(build, 'test_window')) {
  const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  // A tone's onset comes on its own, between answers.
  const onsets = new Map();
  lines.on('line', (l) => {
    const m = JSON.parse(l);
    if ('onset' in m) onsets.set(m.key, m.onset);
    else waiting.shift()?.(m);
  });
  return {
    pid: child.pid,
    cmd(c) {
      return new Promise((res) => { waiting.push(res); child.stdin.write(JSON.stringify(c) + '\n'); });
    },
    async open(key, opts) { return (await this.cmd({ op: 'new', key, ...opts })).xid; },
    // A tone player as a child (or, with shell, a grandchild) of this process; its pid.
    async tone(key, freq, opts = {}) { return (await this.cmd({ op: 'tone', key, freq, ...opts })).pid; },
    async stopTone(key) { onsets.delete(key); return this.cmd({ op: 'tone_stop', key }); },
    // When the tone's first sample is due out of the sink (ms, wall clock), once known.
    onset: (key) => onsets.get(key),
    async close() {
      child.stdin.end();
      if (child.exitCode === null && child.signalCode === null) await new Promise((r) => child.once('exit', r));
    },
  };
}

export function connect(port = PORT) {
  return new Promise((res, rej) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`, { origin: ORIGIN });
    ws.once('open', () => res(ws));
    ws.once('error', rej);
  });
}

// A list request: the reply and every thumbnail until the server closes.
export async function list({ closeAfter, port } = {}) {
  const ws = await connect(port);
  return new Promise((res) => {
    let reply = null;
    const thumbs = [];
    const { ticket, proof } = makeTicket(keyFor(port ?? PORT), 'list');
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const m = JSON.parse(data.toString());
      if (!reply) reply = proven(m, proof);
      else {
        thumbs.push(m);
        if (closeAfter && thumbs.length === closeAfter) ws.terminate();
      }
    });
    ws.on('close', () => res({ reply, thumbs }));
    ws.send(JSON.stringify({ op: 'list', ticket }));
  });
}

// A start request; collects the reply, the pictures and how the connection ended.
export async function start(kind, id, { onPicture, port, extra } = {}) {
  const ws = await connect(port);
  const share = { ws, reply: null, pictures: [], closed: false, texts: [] };
  share.replied = new Promise((res) => { share.onReply = res; });
  share.ended = new Promise((res) => ws.on('close', () => { share.closed = true; share.onReply?.(null); res(); }));
  const { ticket, proof } = makeTicket(keyFor(port ?? PORT), 'start', String(kind ?? ''), String(id ?? ''));
  ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      const m = JSON.parse(data.toString());
      if (!share.reply) { share.reply = proven(m, proof); share.onReply(share.reply); } else share.texts.push(m);
      return;
    }
    const picture = { tag: data[0], jpeg: data.subarray(1), at: Date.now() };
    share.pictures.push(picture);
    onPicture?.(picture);
  });
  ws.send(JSON.stringify({ op: 'start', kind, id, ticket, ...extra }));
  return share;
}

// A VP8 frame (after its tag): whether it is a key frame (bit 0 of its first byte
// clear) and, for a key frame, the size its header gives after the start code.
export function vp8Header(bytes) {
  const key = (bytes[0] & 1) === 0;
  if (!key) return { key };
  const startCode = [bytes[3], bytes[4], bytes[5]];
  if (startCode.join() !== '157,1,42') throw new Error(`key frame without the start code: ${startCode}`);
  return { key, width: bytes.readUInt16LE(6) & 0x3fff, height: bytes.readUInt16LE(8) & 0x3fff };
}

// A raw I420 picture (after its tag): the header's size, whether the planes fill the rest
// exactly, and the centre pixel's colour from its Y, U and V samples (BT.601 limited range).
export function i420Picture(bytes) {
  const width = bytes.readUInt16LE(0);
  const height = bytes.readUInt16LE(2);
  const luma = width * height;
  const exact = bytes.length === 4 + luma + luma / 2;
  const x = width >> 1;
  const y = height >> 1;
  const Y = bytes[4 + y * width + x] - 16;
  const chroma = (y >> 1) * (width >> 1) + (x >> 1);
  const U = bytes[4 + luma + chroma] - 128;
  const V = bytes[4 + luma + luma / 4 + chroma] - 128;
  const rgb = [1.164 * Y + 1.596 * V, 1.164 * Y - 0.392 * U - 0.813 * V, 1.164 * Y + 2.017 * U];
  return { width, height, exact, rgb };
}

// Width, height and the mean colour of a centred box a quarter of each side.
export function jpegColour(bytes) {
  const img = jpeg.decode(bytes, { useTArray: true, formatAsRGBA: true });
  const { width, height, data } = img;
  let r = 0, g = 0, b = 0, n = 0;
  for (let y = Math.floor(height * 3 / 8); y < Math.ceil(height * 5 / 8); y++) {
    for (let x = Math.floor(width * 3 / 8); x < Math.ceil(width * 5 / 8); x++) {
      const o = (y * width + x) * 4;
      r += data[o]; g += data[o + 1]; b += data[o + 2]; n++;
    }
  }
  return { width, height, rgb: [r / n, g / n, b / n] };
}

export function near(rgb, hex, tolerance = 24) {
  const want = [0, 1, 2].map((i) => parseInt(hex.slice(i * 2, i * 2 + 2), 16));
  return want.every((v, i) => Math.abs(v - rgb[i]) <= tolerance);
}

export async function waitFor(pred, ms = 5000, step = 20) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await pred()) return true;
    await sleep(step);
  }
  return false;
}
