'use strict';
// The share client and picker end to end: the real capture host on a private X display kit,
// real test windows, and the room fixture in headless Chromium.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');
const L = require('./lib');

const BUILD = path.resolve(L.ROOT, process.env.TALVORO_BUILD || 'build');
const HOST = path.join(BUILD, 'talvoro-tela-host');
const WINDOWS = path.join(BUILD, 'test_window');
const KIT = path.join(L.ROOT, 'scripts', 'display-kit');
const SOUND_KIT = path.join(L.ROOT, 'scripts', 'audio-kit');
const X_TOOLS = ['Xvfb', 'xrandr', 'xprop', 'openbox', 'xev', 'xdotool'];

const GREEN = { title: 'Janela Verde de Teste', color: '20c040' };
const MAGENTA = { title: 'Janela Magenta de Teste', color: 'c020b0' };
const BLUE = '2040d0';

function onPath(tool) {
  return (process.env.PATH || '').split(':').some((d) => d && fs.existsSync(path.join(d, tool)));
}

function missing() {
  const lacks = [HOST, WINDOWS].filter((f) => !fs.existsSync(f)).map((f) => `${f} (build it first)`);
  lacks.push(...X_TOOLS.filter((t) => !onPath(t)).map((t) => `${t} (X tools for scripts/display-kit)`));
  return lacks.length ? `needs ${lacks.join(', ')}` : false;
}

const portOpen = (port) => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1');
  s.once('connect', () => { s.destroy(); resolve(true); });
  s.once('error', () => resolve(false));
});

const exited = (child) => (child.exitCode !== null || child.signalCode !== null
  ? Promise.resolve()
  : new Promise((r) => child.once('exit', r)));

// The room under the shell's stand-in, served from the room's origin and holding the host's key.
async function openRoom(context) {
  const key = fs.readFileSync(path.join(host.dir, 'talvoro-tela-host.key'), 'utf8');
  const { page, frame } = await L.openStandin(context, `${room.url}/index.html`, { key, at: room.url });
  return L.roomView(page, frame);
}

// A copy of the host in a folder of its own, since it reads talvoro.json and writes its log beside itself.
async function startHost(display, origin) {
  if (await portOpen(L.CAPTURE_PORT)) {
    throw new Error(`127.0.0.1:${L.CAPTURE_PORT} is already taken; run this inside scripts/in-netns`);
  }
  const dir = L.tmpDir('talvoro-e2e-host-');
  const exe = path.join(dir, 'talvoro-tela-host');
  fs.copyFileSync(HOST, exe);
  fs.writeFileSync(path.join(dir, 'talvoro.json'), JSON.stringify({ server_url: `${origin}/`, start_mode: 'off' }));
  const child = spawn(exe, [], { cwd: dir, env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const log = () => {
    const file = path.join(dir, 'talvoro-shell.log');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  };
  // The next test file binds the same port: the host must be gone, and the port free, before we return.
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited(child);
      clearTimeout(killer);
    }
    await L.until(async () => !(await portOpen(L.CAPTURE_PORT)), { what: `127.0.0.1:${L.CAPTURE_PORT} to be free` });
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    await L.until(async () => {
      if (child.exitCode !== null) throw new Error(`the capture host exited: ${output}${log()}`);
      return portOpen(L.CAPTURE_PORT);
    }, { timeout: 10000, what: 'the capture host to listen' });
  } catch (err) {
    // A host that was slow to listen would otherwise keep the port after this file ends.
    await stop();
    throw err;
  }
  return { log, stop, dir };
}

function startWindows(display) {
  const child = spawn(WINDOWS, [], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on('line', (l) => waiting.shift()?.(JSON.parse(l)));
  const cmd = (c) => new Promise((resolve) => { waiting.push(resolve); child.stdin.write(`${JSON.stringify(c)}\n`); });
  return {
    cmd,
    async close() {
      child.stdin.end();
      await exited(child);
    },
  };
}

function near(rgb, hex, tolerance = 40) {
  const want = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return rgb.length === 3 && want.every((v, i) => Math.abs(v - rgb[i]) <= tolerance);
}

// Mean colour of a box in a canvas (fractions of its size); [] while any of it is still unpainted.
function canvasColour(c, [fx, fy, fw, fh]) {
  const x = Math.floor(c.width * fx);
  const y = Math.floor(c.height * fy);
  const w = Math.max(1, Math.floor(c.width * fw));
  const h = Math.max(1, Math.floor(c.height * fh));
  const d = c.getContext('2d').getImageData(x, y, w, h).data;
  const sum = [0, 0, 0];
  for (let i = 0; i < d.length; i += 4) {
    if (d[i + 3] !== 255) return [];
    for (let k = 0; k < 3; k++) sum[k] += d[i + k];
  }
  return sum.map((v) => Math.round(v / (w * h)));
}

const reason = missing();
const soundReason = reason || (['pulseaudio', 'pactl', 'pacat'].every(onPath) && fs.existsSync(path.join(BUILD, 'tone_player'))
  ? false : 'needs pulseaudio, pactl, pacat and tone_player for the sound kit');
let kitDir = null;
let soundDir = null;
let display = null;
let room = null;
let host = null;
let wins = null;
let browser = null;

before(async () => {
  if (reason) return;
  kitDir = L.tmpDir('talvoro-e2e-display-');
  const out = execFileSync(KIT, ['start', kitDir], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  display = /DISPLAY=(:\d+)/.exec(out)?.[1];
  assert.ok(display, `display-kit printed no display: ${out}`);
  if (!soundReason) {
    // The host, the test windows and the browser all meet this private sound server.
    soundDir = L.tmpDir('talvoro-e2e-sound-');
    const sound = execFileSync(SOUND_KIT, ['start', soundDir], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
    process.env.PULSE_SERVER = /PULSE_SERVER=(\S+)/.exec(sound)?.[1];
    assert.ok(process.env.PULSE_SERVER, `audio-kit printed no server: ${sound}`);
  }
  room = await L.serveRoom();
  host = await startHost(display, room.url);
  wins = startWindows(display);
  // Side by side on the left monitor, clear of its centre.
  await wins.cmd({ op: 'new', key: 'green', title: GREEN.title, color: GREEN.color, w: 640, h: 480, x: 100, y: 100 });
  await wins.cmd({ op: 'new', key: 'magenta', title: MAGENTA.title, color: MAGENTA.color, w: 400, h: 300, x: 1200, y: 600 });
  browser = await L.launch();
});

after(async () => {
  await browser?.close();
  await wins?.close();
  await host?.stop();
  await room?.close();
  if (kitDir) {
    execFileSync(KIT, ['stop', kitDir], { stdio: 'ignore' });
    fs.rmSync(kitDir, { recursive: true, force: true });
  }
  if (soundDir) {
    execFileSync(SOUND_KIT, ['stop', soundDir], { stdio: 'ignore' });
    fs.rmSync(soundDir, { recursive: true, force: true });
    delete process.env.PULSE_SERVER;
  }
});

test('getDisplayMedia through the real capture host: real thumbnails, then the picked window in the track', { skip: reason }, async (t) => {
  const context = await L.newContext(browser);
  t.after(() => context.close());
  const page = await openRoom(context);
  await page.locator('#sharebutton').click();

  const tiles = page.locator('[data-pick="1"]');
  await page.locator('div[style*="2147483646"]').waitFor();
  await L.until(async () => (await tiles.count()) === 4, { timeout: 10000, what: 'two monitor and two window tiles' });
  const names = await tiles.allInnerTexts();
  assert.deepEqual(names.slice(2), [MAGENTA.title, GREEN.title], 'windows listed by title');

  // Each preview samples a spot that tells real pixels from a stand-in; a blank canvas reads [].
  const spots = await L.until(async () => {
    const s = await tiles.evaluateAll((els, fn) => {
      const colour = new Function(`return ${fn}`)();
      return els.map((el) => {
        const c = el.querySelector('canvas');
        return {
          size: [c.width, c.height],
          centre: colour(c, [0.375, 0.375, 0.25, 0.25]),
          // Where the green window sits on the left monitor, scaled like the picture.
          greenSpot: colour(c, [420 / 1920, 330 / 1080, 8 / 1920, 8 / 1080]),
        };
      });
    }, canvasColour.toString());
    return s.every((x) => x.centre.length === 3 && x.greenSpot.length === 3) && s;
  }, { timeout: 15000, what: 'every thumbnail painted' });
  const [left, right, magenta, green] = spots;
  assert.ok(near(green.centre, GREEN.color), `green window thumbnail: ${green.centre}`);
  assert.ok(near(magenta.centre, MAGENTA.color), `magenta window thumbnail: ${magenta.centre}`);
  assert.ok(Math.max(...green.size) <= 360 && green.size[0] > green.size[1], `green thumbnail size ${green.size}`);
  assert.ok(near(left.greenSpot, GREEN.color), `left monitor shows the green window: ${left.greenSpot}`);
  assert.ok(!near(right.greenSpot, GREEN.color), `right monitor does not: ${right.greenSpot}`);

  await tiles.nth(3).click();
  fs.mkdirSync(L.ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(L.ARTIFACTS, 'picker-real.png') });
  await page.getByRole('button', { name: 'Compartilhar', exact: true }).click();

  const tracks = await L.until(() => page.evaluate(() => window.roomShare
    && { video: window.roomShare.getVideoTracks().length, audio: window.roomShare.getAudioTracks().length }),
  { timeout: 10000, what: 'the share stream' });
  assert.equal(tracks.video, 1);

  // Sampled from the room's own video element, so the whole path to the page is covered.
  const shown = () => page.evaluate((fn) => {
    const v = document.getElementById('sharevideo');
    if (!v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    c.getContext('2d').drawImage(v, 0, 0);
    const colour = new Function(`return ${fn}`)();
    return { size: [c.width, c.height], centre: colour(c, [0.375, 0.375, 0.25, 0.25]) };
  }, canvasColour.toString());
  const first = await L.until(async () => { const s = await shown(); return s && near(s.centre, GREEN.color) && s; },
    { timeout: 10000, what: 'the green window in the share track' });
  // The window with its frame, not the 1280x720 stand-in canvas and not a monitor.
  assert.ok(first.size[0] >= 640 && first.size[0] < 760 && first.size[1] >= 480 && first.size[1] < 600,
    `track size ${first.size}`);

  // Live pictures, not a single frame: the track follows the window's new colour.
  await wins.cmd({ op: 'color', key: 'green', color: BLUE });
  await L.until(async () => { const s = await shown(); return s && near(s.centre, BLUE); },
    { timeout: 10000, what: 'the new colour in the share track' });

  // Leaving the call stops the track, which ends the session on the host.
  assert.match(host.log(), /tela aberta kind=window/);
  await page.locator('#leavebutton').click();
  await L.until(() => host.log().includes('tela fechada'), { timeout: 10000, what: 'the host to end the session' });
});

// The strongest frequency of the room's share track, measured by the page itself with an
// analyser of its own; null while the track is still silent.
function trackFrequency() {
  if (!window.__meter) {
    const ctx = new AudioContext();
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 8192;
    ctx.createMediaStreamSource(window.roomShare).connect(analyser);
    window.__meter = { ctx, analyser };
  }
  const { ctx, analyser } = window.__meter;
  ctx.resume();
  const bins = new Float32Array(analyser.frequencyBinCount);
  analyser.getFloatFrequencyData(bins);
  let best = 1;
  for (let i = 2; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
  return bins[best] > -60 ? (best * ctx.sampleRate) / analyser.fftSize : null;
}

test('the shared window\'s program is heard in the share track at its own pitch', { skip: soundReason }, async (t) => {
  // The green window's program plays 1000 Hz from a grandchild process.
  await wins.cmd({ op: 'tone', key: 'tone', freq: 1000, shell: true });
  t.after(() => wins.cmd({ op: 'tone_stop', key: 'tone' }));
  const context = await L.newContext(browser);
  t.after(() => context.close());
  const page = await openRoom(context);
  await page.locator('#sharebutton').click();
  const tiles = page.locator('[data-pick="1"]');
  await L.until(async () => (await tiles.count()) === 4, { timeout: 10000, what: 'the picker tiles' });
  await tiles.nth(3).click();
  await page.getByRole('button', { name: 'Compartilhar', exact: true }).click();
  await L.until(() => page.evaluate(() => window.roomShare?.getAudioTracks().length === 1),
    { timeout: 10000, what: 'a share stream with an audio track' });
  const opened = host.log().split('\n').filter((l) => l.includes('tela aberta')).pop();
  assert.match(opened, /kind=window audio=true/);
  const freq = await L.until(() => page.evaluate(trackFrequency), { timeout: 15000, what: 'a tone in the share track' });
  // One analyser bin is 5.4 to 5.9 Hz (the analyser's context may run at 44.1 kHz), and
  // a busy machine's gaps in the stream smear the peak over a few bins; the other
  // tones of the kit are hundreds of hertz away.
  assert.ok(Math.abs(freq - 1000) <= 25, `the track's strongest frequency is ${freq} Hz`);
  await page.locator('#leavebutton').click();
});
