// The room frame kept in its place: it cannot replace the shell page in the window, its links to
// other windows go to the system's browser, its video goes full screen and back, and it runs in a
// renderer process of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as L from './lib.mjs';

let room;
let other;

before(async () => {
  room = await L.serveRoom('127.0.0.1');
  other = await L.serveRoom('127.0.0.2');
});

after(async () => {
  await room?.close();
  await other?.close();
});

// A stand-in for the system's browser: Qt opens web addresses with the xdg-open it finds first on
// PATH; this one writes down what it was given.
function fakeBrowser(home) {
  const bin = path.join(home.dir, 'bin');
  const opened = path.join(home.dir, 'opened.txt');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`, { mode: 0o755 });
  return { env: { PATH: `${bin}:${process.env.PATH}` }, opened: () => (L.readIf(opened) || '').split('\n').filter(Boolean) };
}

// Puts an element into the room page, fixed at the room's top-left corner; its centre in the main
// page's coordinates.
async function inRoom(app, roomFrame, html) {
  const inner = await roomFrame.evaluate((h) => {
    document.querySelectorAll('.talvoro-test').forEach((e) => e.remove());
    const box = document.createElement('div');
    box.className = 'talvoro-test';
    box.style.cssText = 'position:fixed;left:20px;top:20px;z-index:99999';
    box.innerHTML = h;
    document.body.appendChild(box);
    const r = box.firstElementChild.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, html);
  const frame = await app.page.evaluate(() => {
    const r = document.getElementById('site').getBoundingClientRect();
    return { x: r.left, y: r.top };
  });
  return { x: frame.x + inner.x, y: frame.y + inner.y };
}

// The same, clicked with the real pointer: a user gesture the page cannot fake.
async function clickInRoom(app, win, roomFrame, html) {
  const at = await inRoom(app, roomFrame, html);
  const g = await L.geometry(win);
  await L.clickAt(g.x + at.x, g.y + at.y);
}

// The shell page is still the window's document, with its title bar, and the room is in its frame.
async function shellInPlace(app, roomUrl) {
  assert.deepEqual(app.browser.contexts().flatMap((c) => c.pages()).map((p) => p.url()), [`${L.SHELL_ORIGIN}/index.html`],
    'the window\'s pages');
  assert.equal(await app.page.evaluate(() => !!document.getElementById('close') && !!document.getElementById('site')), true,
    'the title bar and the room frame');
  assert.ok(app.page.frames().some((f) => f.url() === roomUrl), 'the room left its frame');
}

test('the room frame: top navigation, links to new windows, full screen, a process of its own', L.GROUP, async (t) => {
  const home = L.makeHome();
  t.after(() => L.removeHome(home));
  const browser = fakeBrowser(home);
  const app = await L.start(t, { home, settings: { server_url: room.url, start_mode: 'off', audio_device: '' }, env: browser.env });
  const win = await L.mainWindow(app.pid);
  let roomFrame = await L.frameAt(app, room.url, 'room');

  await t.test('full screen: a room video fills the monitor; Escape puts the window back where it was', L.STEP, async () => {
    const ask = '<button onclick="document.getElementById(\'localvideo\').requestFullscreen()'
      + '.then(() => { window.__fs = \'ok\'; }, (e) => { window.__fs = e.name; })">tela cheia</button>';
    const fullscreenId = () => roomFrame.evaluate(() => (document.fullscreenElement ? document.fullscreenElement.id : null));
    // Plain, and spread over the work area by toggle_maximize (not the system's maximized state).
    for (const spread of [false, true]) {
      if (spread) assert.deepEqual(await L.invoke(app.page, 'toggle_maximize'), { ok: true });
      await L.sleep(300);
      const g0 = await L.geometry(win);
      await roomFrame.evaluate(() => { window.__fs = null; });
      await clickInRoom(app, win, roomFrame, ask);
      await L.until(() => roomFrame.evaluate(() => window.__fs), { what: 'the full-screen answer' });
      assert.equal(await roomFrame.evaluate(() => window.__fs), 'ok', 'requestFullscreen');
      assert.equal(await fullscreenId(), 'localvideo');
      const mon = (await L.workAreaAt(g0)).monitor;
      await L.until(async () => {
        const g = await L.geometry(win);
        return g.x === mon.x && g.y === mon.y && g.w === mon.w && g.h === mon.h;
      }, { timeout: 5000, what: `the window over ${JSON.stringify(mon)}` })
        .catch(async (e) => assert.fail(`${e.message}: at ${JSON.stringify(await L.geometry(win))}`));
      assert.match(await L.xprop(win, '_NET_WM_STATE'), /_NET_WM_STATE_FULLSCREEN/);

      await L.run('xdotool', ['key', 'Escape']);
      await L.until(async () => (await fullscreenId()) === null, { timeout: 5000, what: 'the end of full screen' });
      await L.until(async () => {
        const g = await L.geometry(win);
        return g.x === g0.x && g.y === g0.y && g.w === g0.w && g.h === g0.h;
      }, { timeout: 5000, what: `the window back at ${JSON.stringify(g0)}` })
        .catch(async (e) => assert.fail(`${e.message}: at ${JSON.stringify(await L.geometry(win))}`));
      assert.doesNotMatch(await L.xprop(win, '_NET_WM_STATE'), /_NET_WM_STATE_FULLSCREEN/);
      if (spread) assert.deepEqual(await L.invoke(app.page, 'toggle_maximize'), { ok: false });
    }
    await roomFrame.evaluate(() => document.querySelectorAll('.talvoro-test').forEach((e) => e.remove()));
  });

  await t.test('the room cannot navigate the window away from the shell page; clicked web links open in the browser', L.STEP, async () => {
    const roomUrl = room.url;
    const cases = [
      // what the room does, whether a click starts it, the address the system's browser gets (null: none)
      ['top.location', false, null],
      ['top.location', true, `${other.origin}/top-script`],
      ['link target=_top', true, `${other.origin}/top-link`],
      ['link target=_blank', true, `${other.origin}/blank-link`],
      ['link target=_blank, not a web address', true, null],
      // A window.open of a click takes the same way as the link; it is left out here because the
      // suite's debugger would hold the new window's first document, and with it the room's renderer.
      ['window.open', false, null],
    ];
    const act = {
      'top.location': (url) => `<button onclick="top.location.href='${url}'">ir</button>`,
      'link target=_top': (url) => `<a href="${url}" target="_top">ir</a>`,
      'link target=_blank': (url) => `<a href="${url}" target="_blank">ir</a>`,
      'link target=_blank, not a web address': () => '<a href="talvoro://talvoro/settings" target="_blank">ir</a>',
    };
    for (const [what, clicked, wanted] of cases) {
      const url = wanted || `${other.origin}/${what.replace(/\W+/g, '-')}-${clicked ? 'click' : 'script'}`;
      const before = browser.opened().length;
      if (clicked) {
        await clickInRoom(app, win, roomFrame, act[what](url));
      } else {
        // A page of the room's own that tries it as it loads, with no user activation: the frame is
        // pointed at it from the shell page, whose activation does not reach a child of another origin.
        const leave = `${room.origin}/leave.html?${what === 'window.open' ? 'open' : 'top'}=${encodeURIComponent(url)}`;
        await app.page.evaluate((u) => { document.getElementById('site').src = u; }, leave);
        await L.until(() => app.page.frames().some((f) => f.url() === leave), { what: 'the room page that leaves' });
      }
      if (wanted) {
        await L.until(() => browser.opened().length > before, { what: `the browser for ${what}` })
          .catch(() => assert.fail(`${what}: the system's browser was not asked; it got ${JSON.stringify(browser.opened())}`));
        assert.deepEqual(browser.opened().slice(before), [wanted], what);
      } else {
        // Nothing to wait for but the absence of an effect.
        await L.sleep(1500);
        assert.deepEqual(browser.opened().slice(before), [], `${what} ${clicked ? 'clicked' : 'from a script'}`);
      }
      if (!clicked) {
        await app.page.evaluate((u) => { document.getElementById('site').src = u; }, roomUrl);
        roomFrame = await L.frameAt(app, roomUrl, 'room');
      }
      await shellInPlace(app, roomUrl);
    }
  });

  await t.test('one opening of the system\'s browser per real press, within a second of it; script and debugger clicks open nothing', L.STEP, async () => {
    // Once started, the room opens addresses on its own: a link it clicks itself (to the top or to
    // a new window) or top.location, one after another every 300 ms for 3 s, then once more 2.5 s
    // after those. It starts from a button's click handler, as a page does.
    const arm = (tag) => roomFrame.evaluate(([base, t]) => {
      window.__tries = [];
      const ways = [
        (u) => Object.assign(document.createElement('a'), { href: u, target: '_top' }).click(),
        (u) => Object.assign(document.createElement('a'), { href: u, target: '_blank' }).click(),
        (u) => { top.location.href = u; },
      ];
      const open = (i) => {
        const u = `${base}/${t}-${i}`;
        window.__tries.push(u);
        try { ways[i % ways.length](u); } catch (_) { /* refused by the engine */ }
      };
      window.__go = () => {
        window.__go = null;
        open(0);
        [...Array.from({ length: 9 }, (_, i) => (i + 1) * 300), 5400].forEach((ms, i) => setTimeout(() => open(i + 1), ms));
      };
    }, [other.origin, tag]);
    const button = '<button id="talvoro-test-go" onclick="window.__go && window.__go()">nada</button>';

    // [tag, how the room is started, the addresses the system's browser gets]
    const cases = [
      ['press', 'a real click on an ordinary button', ['press-0']],
      ['script', 'the room\'s script alone', []],
      ['debugger', 'a click of the debugger, which the window system never saw', []],
    ];
    const got = {};
    for (const [tag, what] of cases) {
      // Well past the last real press.
      await L.sleep(1500);
      const before = browser.opened().length;
      await arm(tag);
      if (tag === 'press') {
        await clickInRoom(app, win, roomFrame, button);
      } else if (tag === 'script') {
        await roomFrame.evaluate(() => window.__go());
      } else {
        // The debugger's mouse goes to the engine straight, past the window system.
        const at = await inRoom(app, roomFrame, button);
        const cdp = await app.page.context().newCDPSession(app.page);
        for (const type of ['mousePressed', 'mouseReleased']) {
          await cdp.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button: 'left', clickCount: 1 });
        }
        await cdp.detach();
      }
      await L.until(() => roomFrame.evaluate(() => window.__tries.length === 11), { what: `${what}: the room's openings`, timeout: 15000 });
      // Nothing to wait for but the absence of an effect.
      await L.sleep(1500);
      got[what] = browser.opened().slice(before).map((u) => u.replace(`${other.origin}/`, ''));
      await shellInPlace(app, room.url);
    }
    assert.deepEqual(got, Object.fromEntries(cases.map(([, what, wanted]) => [what, wanted])));
    await roomFrame.evaluate(() => document.querySelectorAll('.talvoro-test').forEach((e) => e.remove()));
  });

  // Last: it ends the room's renderer.
  await t.test('the room frame is a target of its own in a renderer of its own, after a reload too; its crash leaves the shell page working', L.STEP, async () => {
    // With the room in another renderer the engine once dropped the page's scripts at a reload
    // of the shell page: no bridge, so no room.
    await app.page.evaluate(() => { window.__old = true; setTimeout(() => location.reload(), 0); });
    await L.until(() => app.page.evaluate(() => document.readyState === 'complete' && !window.__old), { what: 'the shell page reloaded' });
    roomFrame = await L.frameAt(app, room.url, 'room after the reload');
    assert.ok((await L.invoke(app.page, 'get_settings')).ok, 'the bridge after the reload');

    const cdp = await app.browser.newBrowserCDPSession();
    const { targetInfos } = await cdp.send('Target.getTargets');
    await cdp.detach();
    const targets = targetInfos.map((i) => [i.type, i.url]);
    assert.ok(targets.some(([type, url]) => type === 'iframe' && url === room.url), `no frame target: ${JSON.stringify(targets)}`);
    assert.ok(targets.some(([type, url]) => type === 'page' && url === `${L.SHELL_ORIGIN}/index.html`), JSON.stringify(targets));

    // Which renderer runs a document: the one that grows by the 200 MB the document fills.
    const helpers = () => L.processTree(app.pid).filter((p) => p !== app.pid);
    async function rendererOf(frame) {
      const before = new Map(helpers().map((p) => [p, L.residentBytes(p)]));
      await frame.evaluate(() => { window.__ballast = new Uint8Array(200 << 20).fill(1); });
      const grown = [...before].map(([p, bytes]) => [p, L.residentBytes(p) - bytes]).sort((a, b) => b[1] - a[1]);
      await frame.evaluate(() => { window.__ballast = null; });
      assert.ok(grown.length && grown[0][1] > 150e6 && (!grown[1] || grown[1][1] < 50e6),
        `no one renderer holds the document: ${JSON.stringify(grown)}`);
      return grown[0][0];
    }
    const shellPid = await rendererOf(app.page.mainFrame());
    const roomPid = await rendererOf(roomFrame);
    assert.notEqual(roomPid, shellPid, 'the room runs in the shell page\'s renderer');

    process.kill(roomPid, 'SIGKILL');
    await L.until(() => !helpers().includes(roomPid), { what: 'the room\'s renderer gone' });
    // The suite's driver counts a crash of any of the page's targets as the page's: it is asked afresh.
    await L.reconnect(app);
    assert.ok((await L.invoke(app.page, 'get_settings')).ok, 'the bridge after the room\'s crash');
    assert.equal(app.exit, null, 'the program ended with the room');
  });
});
