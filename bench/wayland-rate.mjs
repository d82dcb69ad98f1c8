// Pictures a second and the capture host's CPU per picture for a 1080p monitor share
// of an animated screen, for the engine of the session it runs in (Wayland: the
// ScreenCast portal and PipeWire; X11: DAMAGE and MIT-SHM). Figures, not a test: run
// by bench/wayland-rate, which runs it on both desktops in one go.
//   node bench/wayland-rate.mjs wayland|x11 [seconds]
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, start, sleep, build } from '../tests/integration/capture-helpers.mjs';

const mode = process.argv[2];
const seconds = Number(process.argv[3] ?? 5);
const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const cpu = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;  // utime + stime
};

// Wayland: foot in full screen stepping through hues about 60 times a second (OSC 11);
// X11: the share-rate benchmark's scrolling screen.
const animation = mode === 'wayland'
  ? spawn('foot', ['-F', 'sh', '-c',
    `printf '\\033[?25l'; i=0; while :; do i=$(( (i + 37) % 256 )); printf '\\033]11;#%02x60%02x\\033\\\\' $i $((255 - i)); sleep 0.016; done`],
  { stdio: 'ignore' })
  : spawn(join(build, 'animated_screen'), ['0', '0'], { stdio: 'ignore' });
await sleep(2000);
const host = await startHost();
try {
  const share = await start('monitor', mode === 'wayland' ? '1' : '1');
  const reply = await share.replied;
  if (!reply?.ok) throw new Error(`share refused: ${JSON.stringify(reply)}`);
  await sleep(1000);
  const pictures = () => share.pictures.filter((p) => p.tag === 1).length;
  const p0 = pictures();
  const c0 = cpu(host.pid);
  await sleep(seconds * 1000);
  const n = pictures() - p0;
  const used = cpu(host.pid) - c0;
  console.log(`${mode.padEnd(8)} ${(n / seconds).toFixed(1).padStart(6)} pictures/s  ${(1000 * used / Math.max(n, 1)).toFixed(2).padStart(7)} ms CPU per picture (host)  load ${readFileSync('/proc/loadavg', 'utf8').split(' ')[0]}`);
  share.ws.close();
  await share.ended;
} finally {
  await host.stop();
  animation.kill();
}
