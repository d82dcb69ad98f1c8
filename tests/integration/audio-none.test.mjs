// Shares on a machine without a sound server: the start reply says audio false at
// once, and the pictures flow as ever.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { build, startHost, startWindows, start, waitFor } from './capture-helpers.mjs';

test('no sound server: ok true, audio false, pictures flow', async (t) => {
  process.env.PULSE_SERVER = 'unix:/nonexistent/talvoro-no-sound';
  const host = await startHost(join(build, 'tela_exit_host'));
  const win = startWindows();
  const id = String(await win.open('mute', { title: 'Mute', animate: true, w: 320, h: 200 }));
  try {
    for (const [kind, source] of [['monitor', '1'], ['window', id]]) {
      await t.test(kind, async () => {
        const share = await start(kind, source);
        assert.deepEqual(await share.replied, { audio: false, ok: true });
        assert.ok(await waitFor(() => share.pictures.filter((p) => p.tag === 1).length >= 3, 5000), 'pictures flow');
        assert.equal(share.pictures.filter((p) => p.tag === 2).length, 0, 'no sound message');
        share.ws.terminate();
        await share.ended;
        assert.match(host.log(), new RegExp(`tela aberta kind=${kind} audio=false`));
      });
    }
    await win.close();
    assert.equal(host.exited(), null, `the host outlives its shares and their windows: ${host.output()}`);
  } finally {
    await win.close();
    await host.endInput();
    await host.stop();
  }
});
