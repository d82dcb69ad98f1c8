// The driver of bench/av-sync (start it through that script: it gives a display, a sound server
// and a network namespace). Not a test: run by hand, read the table.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { build, repo } from '../tests/integration/capture-helpers.mjs';
import { loadAverage, measureServerLag, measureSync, median } from '../tests/integration/sync-helpers.mjs';

const opts = { rounds: 3, flashes: 15, other: '' };
for (const a of process.argv.slice(2)) {
  const m = /^--(\w+)=(.*)$/.exec(a);
  if (!m || !(m[1] in opts)) {
    console.error(`unknown option ${a}; options: --rounds=3 --flashes=15 --other=FILE`);
    process.exit(2);
  }
  opts[m[1]] = typeof opts[m[1]] === 'number' ? Number(m[2]) : m[2];
}
// main's integration script: its build's joined file, else joined here from main's modules.
function mainInject() {
  const built = '/work/main/build/pages/inject.js';
  try {
    return readFileSync(built, 'utf8');
  } catch { /* joined below */ }
  const parts = ['guard', 'mic', 'picker', 'decoders', 'share-queue', 'share', 'intercepts', 'start'];
  const text = parts.map((p) => execFileSync('git', ['-C', repo, 'show', `main:pages/inject/${p}.js`], { encoding: 'utf8' }));
  return `(function () {\n'use strict';\n${text.join('\n')}\n})();\n`;
}
const scripts = {
  this: readFileSync(join(build, 'pages', 'inject.js'), 'utf8'),
  other: opts.other ? readFileSync(opts.other, 'utf8') : mainInject(),
};
const log = (line) => console.error(new Date().toISOString().slice(11, 19), line);
const loadBefore = loadAverage();
const runs = { this: [], other: [], server: [] };
for (let round = 1; round <= opts.rounds; round++) {
  for (const name of ['this', 'other']) {
    try {
      runs[name].push(await measureSync({ inject: scripts[name], flashes: opts.flashes, log: (l) => log(`${name}: ${l}`) }));
    } catch (e) {
      log(`${name} round ${round}: FAILED ${e.message}`);
    }
  }
  try {
    runs.server.push(await measureServerLag({ flashes: opts.flashes }));
    log(`server alone: ${JSON.stringify(runs.server.at(-1))}`);
  } catch (e) {
    log(`server round ${round}: FAILED ${e.message}`);
  }
}
const f = (v) => (v == null || Number.isNaN(v) ? '—' : Number(v).toFixed(0));
const all = (rs, key) => rs.flatMap((r) => r[key].offsets);
console.log(`av-sync: ${opts.rounds} rounds of ${opts.flashes} flashes a path, alternating; load average before ${loadBefore}, after ${loadAverage()}`);
console.log('Sound minus picture (ms; positive: the sound comes late; a viewer notices below -45 or above +125),');
console.log('over every flash of every round: median (p10 … p90). Steps: medians of the rounds\' medians, ms after the flash.');
console.log('');
console.log('at the receiver: as played there; into the peer connection: the share\'s sound block against its picture as the');
console.log('page hands them over; at the sender: as a local preview plays them (its sound relayed into another context).');
console.log('');
console.log('| script | flashes | at the receiver | into the peer connection | at the sender | server sound lag | sound arrived → into track | picture decoded → into track |');
console.log('|---|---|---|---|---|---|---|---|');
for (const name of ['this', 'other']) {
  const rs = runs[name];
  if (!rs.length) continue;
  const q = (xs, p) => { const v = [...xs].sort((a, b) => a - b); return v[Math.min(v.length - 1, Math.floor(p * v.length))]; };
  const cell = (key) => { const xs = all(rs, key); return `${f(median(xs))} (${f(q(xs, 0.1))} … ${f(q(xs, 0.9))})`; };
  const step = (fn) => f(median(rs.map((r) => fn(r.steps))));
  console.log(`| ${name === 'this' ? 'this build' : 'other (main: fixed 160 ms)'} | ${all(rs, 'received').length} | ${cell('received')} | ${cell('track')} | ${cell('sent')} | ` +
    `${step((s) => s.serverSoundLag)} | ${step((s) => s.soundIntoTrack - s.soundArrived)} | ${step((s) => s.pictureIntoTrack - s.pictureDecoded)} |`);
}
if (runs.server.length) {
  const xs = runs.server.flatMap((r) => r.offsets);
  console.log(`\ncapture host alone (a plain client): sound minus picture on arrival, median ${f(median(xs))} ms over ${xs.length} flashes ` +
    `(round medians ${runs.server.map((r) => f(r.offset)).join(', ')})`);
}
process.exit(0);
