// Start/stop churn against a capture host (build it with AddressSanitizer to check for
// leaks): CLIENTS concurrent clients run CYCLES start/stop cycles in all on an animated
// window; the host must survive, and its thread count must come back to the baseline.
// With "sound" (on the audio kit) the window's program plays a tone, every start of a
// single client must bring its sound, and the host's connections to the sound server come back too.
// Usage (on the display kit): node tests/integration/churn.mjs [cycles] [clients] [sound]
import { startHost, startWindows, start, sleep, waitFor } from './capture-helpers.mjs';
import { join } from 'node:path';
import { build } from './capture-helpers.mjs';
import { soundClients } from './audio-helpers.mjs';

const cycles = Number(process.argv[2] ?? 1000);
const clients = Number(process.argv[3] ?? 4);
const sound = process.argv[4] === 'sound';
const host = await startHost(join(build, 'tela_exit_host'));
const win = startWindows();
const id = String(await win.open('churn', { title: 'Churn', animate: true, w: 640, h: 360, x: 0, y: 0 }));
if (sound) await win.tone('churn', 440, { shell: true });
await sleep(300);
const baseline = host.threads();
const soundBaseline = sound ? soundClients() : 0;
let done = 0;
let ok = 0;
let withSound = 0;
const started = Date.now();
async function client() {
  while (done < cycles) {
    done++;
    const share = await start('window', id);
    const reply = await share.replied;
    if (reply?.ok) ok++;
    if (reply?.audio) withSound++;
    // Some sessions end at once, some after a picture or two.
    if (Math.random() < 0.5) await sleep(Math.random() * 40);
    share.ws.terminate();
    await share.ended;
  }
}
await Promise.all(Array.from({ length: clients }, client));
const settled = await waitFor(() => host.threads() <= baseline, 5000, 50);
const threads = host.threads();
const soundSettled = !sound || (await waitFor(() => soundClients() === soundBaseline, 5000, 50));
const soundLeft = sound ? soundClients() : 0;
await win.close();
const code = await host.endInput();
const report = host.output();
await host.stop();
console.log(`churn: ${cycles} cycles, ${clients} clients, ${ok} ok replies, ${((Date.now() - started) / 1000).toFixed(1)} s; threads ${baseline} -> ${threads}` +
  (sound ? `; ${withSound} with sound; sound server connections ${soundBaseline} -> ${soundLeft}` : ''));
const leak = /ERROR: (LeakSanitizer|AddressSanitizer)/.test(report);
if (leak) console.log(report.slice(0, 4000));
if (code !== 0) console.log(`host exit code ${code}`);
// With one client no start is replaced before its sound answers: every reply that said
// ok must carry sound.
const soundOk = !sound || clients > 1 || withSound === ok;
process.exit(settled && soundSettled && soundOk && !leak && code === 0 ? 0 : 1);
