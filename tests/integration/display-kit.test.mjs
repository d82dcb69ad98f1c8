// The display kit is ready only when its window manager manages windows: a window
// mapped the moment the kit is up is managed, kit after kit (openbox names itself
// before it manages new windows, and a window mapped in that gap stays unmanaged).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { build, repo, sleep } from './capture-helpers.mjs';

const kit = path.join(repo, 'scripts/display-kit');

function clientList(display) {
  const out = execFileSync('xprop', ['-root', '-notype', '_NET_CLIENT_LIST'],
    { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return (out.match(/0x[0-9a-f]+/gi) ?? []).map((id) => Number(id));
}

// One kit whose command is test_window, told to map a window before it even starts, so
// the window is mapped the moment the kit is ready. Resolves with what the manager listed.
async function windowAtOnce() {
  const child = spawn(kit, ['run', '--', 'sh', '-c', 'echo "$DISPLAY" >&2; exec "$0"', path.join(build, 'test_window')],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((r) => child.once('exit', r));
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdin.write(`${JSON.stringify({ op: 'new', key: 'a', title: 'logo', w: 200, h: 100 })}\n`);
  const line = await new Promise((resolve) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    exited.then(() => resolve(null));
  });
  assert.ok(line, `the kit or test_window failed: ${stderr}`);
  const { xid } = JSON.parse(line);
  const display = stderr.split('\n')[0];
  // test_window waited up to 3 s for the manager; a window left unmanaged is never listed.
  let clients = clientList(display);
  for (let i = 0; i < 40 && !clients.includes(xid); i++) {
    await sleep(50);
    clients = clientList(display);
  }
  child.stdin.end();
  assert.equal(await exited, 0, stderr);
  return { xid, clients };
}

test('a window mapped as soon as the kit is ready is managed, kit after kit', async () => {
  for (let round = 0; round < 8; round++) {
    const { xid, clients } = await windowAtOnce();
    // The kit's probe window is gone again: the manager lists our window alone.
    assert.deepEqual(clients, [xid], `round ${round}`);
  }
});
