'use strict';
// The shell's own pages against a double of the bridge.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib');

let browser;
let room;

before(async () => {
  browser = await L.launch();
  room = await L.serveRoom();
});

after(async () => {
  await browser?.close();
  await room?.close();
});

async function open(t, file, settings, { getError } = {}) {
  const ctx = await L.newContext(browser, {
    settings: { server_url: `${room.url}/index.html`, start_mode: 'janela', audio_device: '', ...settings },
    getError,
    media: [{ hosts: ['talvoro'], none: true }],
  });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  await page.goto(`${L.SHELL}/${file}`);
  return page;
}

const bridgeLog = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__bridge.log)));
const saves = async (page) => (await bridgeLog(page)).filter((e) => e[1] === 'save_settings').map((e) => e[2]);
const settle = () => new Promise((r) => setTimeout(r, 200));
const roomLoads = () => room.hits.filter((h) => h.startsWith('/index.html')).length;

test('start-up loads the room once per distinct address', async (t) => {
  const page = await open(t, 'index.html');
  await L.roomFrame(page, room.url);
  assert.equal(await page.locator('#site').getAttribute('src'), `${room.url}/index.html`);
  assert.equal(await page.locator('#config').isHidden(), true);
  const loads = roomLoads();
  await page.evaluate((url) => window.__bridge.emit('settings-changed', { server_url: url, start_mode: 'off', audio_device: '' }), `${room.url}/index.html`);
  await page.evaluate(() => window.__bridge.emit('settings-changed', null));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(roomLoads(), loads, 'same address: no reload');
  assert.equal(await page.inputValue('#start_mode'), 'off');
  await page.evaluate((url) => window.__bridge.emit('settings-changed', { server_url: url, start_mode: 'off', audio_device: '' }), `${room.url}/index.html?b=1`);
  await L.roomFrame(page, `${room.url}/index.html?b=1`);
});

test('overlay opens and closes by its button, Fechar, the dimmed area and Escape', async (t) => {
  const page = await open(t, 'index.html');
  const hidden = () => page.locator('#config').isHidden();
  await page.keyboard.press('Escape');
  assert.equal(await hidden(), true);
  const closers = {
    'settings button': () => page.click('#settings'),
    Fechar: () => page.click('#config-close'),
    'dimmed area': () => page.locator('#config').click({ position: { x: 5, y: 300 } }),
    Escape: () => page.keyboard.press('Escape'),
  };
  for (const [name, close] of Object.entries(closers)) {
    await page.click('#settings');
    assert.equal(await hidden(), false, name);
    assert.equal(await page.inputValue('#server_url'), `${room.url}/index.html`);
    assert.equal(await page.inputValue('#start_mode'), 'janela');
    await page.click('.card-bar b'); // inside the card
    assert.equal(await hidden(), false, name);
    await close();
    assert.equal(await hidden(), true, name);
  }
});

test('window buttons and the title bar', async (t) => {
  const page = await open(t, 'index.html');
  await page.click('#min');
  await page.click('#close');
  const max = async () => [await page.textContent('#max'), await page.getAttribute('#max', 'aria-label')];
  assert.deepEqual(await max(), ['□', 'Maximizar']);
  await page.click('#max');
  await L.until(async () => (await max())[0] === '❐', { what: 'restore glyph' });
  assert.deepEqual(await max(), ['❐', 'Restaurar']);
  await page.evaluate(() => { window.__bridge.state.maxResult = false; });
  await page.click('#max');
  await L.until(async () => (await max())[0] === '□', { what: 'maximize glyph' });
  await page.evaluate(() => { window.__bridge.state.maxError = 'janela sumiu'; });
  await page.click('#max');
  await L.until(async () => (await page.textContent('#msg')) === 'janela sumiu', { what: 'error text' });
  assert.deepEqual(await max(), ['□', 'Maximizar']);
  assert.deepEqual((await bridgeLog(page)).filter((e) => e[0] !== 'invoke'), [['minimize'], ['close']]);

  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('[data-talvoro-drag-region]')].map((e) => e.className)), ['bar', 'drag']);
  const dbl = await page.evaluate(() => {
    let seen = 0;
    document.addEventListener('dblclick', () => { seen++; });
    const ev = new MouseEvent('dblclick', { bubbles: true, cancelable: true });
    document.querySelector('.drag').dispatchEvent(ev);
    return [seen, ev.defaultPrevented];
  });
  assert.deepEqual(dbl, [0, true], 'double-click on the bar is stopped');
});

test('saving: Salvar, validation, failures, and a microphone change saves at once', async (t) => {
  const page = await open(t, 'index.html');
  const roomF = await L.roomFrame(page, room.url);
  await roomF.waitForLoadState();
  await page.click('#settings');
  await L.until(async () => (await page.locator('#audio_device option').count()) > 1, { what: 'mic list' });

  await page.fill('#server_url', 'não é url');
  await page.click('#save');
  assert.deepEqual(await saves(page), []);

  await page.fill('#server_url', `${room.url}/index.html?x=1`);
  await page.selectOption('#start_mode', 'minimizado');
  await page.evaluate(() => { window.__bridge.state.saveError = 'não deu para gravar'; });
  await page.click('#save');
  await L.until(async () => (await page.textContent('#msg')) === 'não deu para gravar', { what: 'save error' });
  assert.equal(await page.inputValue('#server_url'), `${room.url}/index.html?x=1`, 'the form keeps what was typed');

  await page.evaluate(() => { window.__bridge.state.saveError = null; });
  await page.click('#save');
  await L.until(async () => (await page.textContent('#msg')) === 'Salvo.', { what: 'Salvo.' });
  assert.deepEqual((await saves(page)).at(-1), { incoming: { server_url: `${room.url}/index.html?x=1`, start_mode: 'minimizado', audio_device: '' } });
  await L.roomFrame(page, `${room.url}/index.html?x=1`);

  // A microphone change stores the form as it stands, without "Salvo.", and reaches the room.
  await page.click('#settings');
  await page.click('#settings');
  await L.until(async () => (await page.locator('#audio_device option').count()) > 1, { what: 'mic list' });
  const roomX = await L.roomFrame(page, `${room.url}/index.html?x=1`);
  const [mic, other] = await page.locator('#audio_device option').evaluateAll((os) => os.slice(1, 3).map((o) => o.value));
  await page.selectOption('#audio_device', mic);
  await L.until(() => roomX.evaluate((id) => window.__talvoroMicId === id, mic), { what: 'mic in room' });
  await page.fill('#server_url', `${room.url}/index.html?y=1`);
  const n = (await saves(page)).length;
  await page.selectOption('#audio_device', other);
  await L.until(async () => (await saves(page)).length > n, { what: 'save on change' });
  assert.deepEqual((await saves(page)).at(-1), { incoming: { server_url: `${room.url}/index.html?y=1`, start_mode: 'minimizado', audio_device: other } });
  assert.equal(await page.textContent('#msg'), '');
});

test('settings page: load, save with the Windows default microphone, drag and close', async (t) => {
  const page = await open(t, 'settings.html', { audio_device: 'mic-a' });
  assert.equal(await page.title(), 'Configurações');
  await L.until(async () => (await page.inputValue('#server_url')) !== '', { what: 'fields' });
  assert.equal(await page.inputValue('#start_mode'), 'janela');
  await page.selectOption('#start_mode', 'off');
  await page.click('#save');
  await L.until(async () => (await page.textContent('#msg')) === 'Salvo.', { what: 'Salvo.' });
  assert.deepEqual(await saves(page), [{ incoming: { server_url: `${room.url}/index.html`, start_mode: 'off', audio_device: '' } }]);
  await page.evaluate(() => { window.__bridge.state.saveError = 'Command save_settings not allowed by ACL'; });
  await page.click('#save');
  await L.until(async () => (await page.textContent('#msg')) === 'Command save_settings not allowed by ACL', { what: 'error' });

  await page.locator('#close').dispatchEvent('mousedown', { button: 0 });
  await page.locator('.drag').dispatchEvent('mousedown', { button: 2 });
  await page.locator('.drag').dispatchEvent('mousedown', { button: 0 });
  await page.click('#close');
  assert.deepEqual((await bridgeLog(page)).filter((e) => e[0] !== 'invoke'), [['startDragging'], ['close']]);
});

test('main page elements, in document order, with their fixed attributes and texts', async (t) => {
  // Without a saved address the room frame keeps no address.
  const page = await open(t, 'index.html', { server_url: '' });
  await L.until(async () => (await bridgeLog(page)).length, { what: 'get_settings' });
  const ALLOW = 'microphone; camera; display-capture; autoplay; fullscreen; clipboard-read; clipboard-write';
  // [selector, attributes (null: absent), text (a list's value=text options), label text]
  const rows = [
    ['header.bar', { 'data-talvoro-drag-region': '' }],
    ['#settings', { type: 'button', 'aria-label': 'Configurações' }, ''],
    ['#settings > svg', { width: '18', height: '18', viewBox: '0 0 24 24', fill: 'currentColor', 'aria-hidden': 'true' }],
    ['header > div.drag', { 'data-talvoro-drag-region': '' }, ''],
    ['header > div.win-btns', {}],
    ['#min', { type: 'button', 'aria-label': 'Minimizar' }, '\u2013'],
    ['#max', { type: 'button', 'aria-label': 'Maximizar' }, '\u25A1'],
    ['#close', { type: 'button', 'aria-label': 'Fechar' }, '\u00D7'],
    ['iframe#site', { title: 'Talvoro', allow: ALLOW, allowfullscreen: '', src: null }],
    ['div#config', { class: 'config', hidden: '' }],
    ['#config > form:only-child', { id: 'form', class: 'form card' }],
    ['.card-bar > b', {}, 'Configurações'],
    ['.card-bar > #config-close', { type: 'button' }, 'Fechar'],
    ['input#server_url', { name: 'server_url', type: 'url', required: '', spellcheck: 'false', placeholder: 'http://127.0.0.1:8443/' }, '', 'Endereço do servidor'],
    ['select#audio_device', { name: 'audio_device' }, '=Padrão do Windows', 'Microfone'],
    ['select#start_mode', { name: 'start_mode' }, 'off=Não|janela=Abrir a janela|minimizado=Abrir minimizado', 'Iniciar com o Windows'],
    ['p.hint', {}, 'Microfone = Dispositivo padrão do Windows (não o de comunicação). Sem filtro extra. Janela e jogo levam o som daquele programa; monitor, o som inteiro do PC.'],
    ['button#save', { type: 'submit' }, 'Salvar'],
    ['p#msg', { class: 'msg', role: 'status' }, ''],
  ];
  const seen = await page.evaluate((list) => {
    const all = [...document.querySelectorAll('*')];
    return list.map(([sel, attrs]) => {
      const el = document.querySelector(sel);
      if (!el) return null;
      const label = el.closest('label');
      return {
        at: all.indexOf(el),
        attrs: Object.fromEntries(Object.keys(attrs).map((k) => [k, el.getAttribute(k)])),
        text: el.tagName === 'SELECT' ? [...el.options].map((o) => `${o.value}=${o.textContent}`).join('|') : el.textContent.trim(),
        label: label ? label.firstChild.textContent.trim() : undefined,
      };
    });
  }, rows);
  rows.forEach(([sel, attrs, text, label], i) => {
    assert.ok(seen[i], `${sel} exists`);
    assert.deepEqual(seen[i].attrs, attrs, sel);
    if (text !== undefined) assert.equal(seen[i].text, text, sel);
    assert.equal(seen[i].label, label, sel);
    if (i) assert.ok(seen[i].at > seen[i - 1].at, `${sel} follows ${rows[i - 1][0]}`);
  });
  assert.equal(await page.evaluate(() => document.body.lastElementChild.getAttribute('src')), 'main.js');
});

test('settings page: when the settings cannot be read the fields keep their defaults', async (t) => {
  const page = await open(t, 'settings.html', {}, { getError: 'Command get_settings not allowed by ACL' });
  await L.until(async () => (await bridgeLog(page)).some((e) => e[1] === 'get_settings'), { what: 'get_settings' });
  await settle();
  assert.deepEqual([await page.inputValue('#server_url'), await page.inputValue('#start_mode'), await page.textContent('#msg')], ['', 'off', '']);
  // The form still works.
  await page.fill('#server_url', `${room.url}/index.html`);
  await page.click('#save');
  await L.until(async () => (await page.textContent('#msg')) === 'Salvo.', { what: 'Salvo.' });
  assert.deepEqual(await saves(page), [{ incoming: { server_url: `${room.url}/index.html`, start_mode: 'off', audio_device: '' } }]);
});
