// The shell's picker (pages/picker.js). Its groups: monitors first, then windows and games, each in the server's order, with
// a fallback name where an entry has none; entries that stand for the system's chooser; the note.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { loadModules } from './load.mjs';

const { pickerGroups, pickerHint, makeTicket, TXT_HINT, TXT_HINT_SYSTEM } =
  loadModules(['picker.js'], { window: {}, TextEncoder, crypto: globalThis.crypto })('window').window.TalvoroSharePicker;
// Through JSON: the module's arrays belong to its own context.
const shape = (groups) => JSON.parse(JSON.stringify(groups.map((g) => [g.title, g.kind, g.entries.map((e) => [e.id, e.label])])));
const asking = (groups) => JSON.parse(JSON.stringify(groups.map((g) => g.entries.map((e) => e.asks))));

test('picker: grouping, order and names', () => {
  const cases = [
    {
      what: 'monitors before windows, each in the order given',
      list: {
        windows: [{ id: 77, title: 'Editor' }, { id: '12', title: 'Jogo' }],
        monitors: [{ id: 2, name: 'Monitor 2 (direita)' }, { id: 1, name: 'Monitor 1' }],
      },
      want: [
        ['Monitores', 'monitor', [['2', 'Monitor 2 (direita)'], ['1', 'Monitor 1']]],
        ['Janelas e jogos', 'window', [['77', 'Editor'], ['12', 'Jogo']]],
      ],
    },
    {
      what: 'entries without a name get the kind\'s word; a window\'s name is its title, not its name',
      list: { monitors: [{ id: 1, name: '' }, { id: 3 }], windows: [{ id: 5, name: 'not shown' }, { id: 6, title: 0 }] },
      want: [
        ['Monitores', 'monitor', [['1', 'Monitor'], ['3', 'Monitor']]],
        ['Janelas e jogos', 'window', [['5', 'Janela'], ['6', 'Janela']]],
      ],
    },
    {
      what: 'missing or malformed lists are empty groups, both still shown',
      list: { monitors: 'x', windows: null },
      want: [['Monitores', 'monitor', []], ['Janelas e jogos', 'window', []]],
    },
    {
      what: 'odd entries keep their place',
      list: { monitors: [null, { id: 'a', name: 7 }] },
      want: [['Monitores', 'monitor', [['null', 'Monitor'], ['a', '7']]], ['Janelas e jogos', 'window', []]],
    },
  ];
  for (const c of cases) assert.deepEqual(shape(pickerGroups(c.list)), c.want, c.what);
});

test('picker: entries that open the system\'s chooser, and the note that goes with them', () => {
  const cases = [
    {
      what: 'a Wayland list: the asking entries, then the ones chosen before',
      list: {
        monitors: [{ asks: true, id: '1', name: 'Tela inteira (o sistema pergunta qual)' }, { id: '2', name: 'Tela escolhida antes' }],
        windows: [{ asks: true, id: '1', process: '', title: 'Janela (o sistema pergunta qual; sem som)' }],
      },
      asks: [[true, false], [true]],
      hint: TXT_HINT_SYSTEM,
    },
    {
      what: 'only windows ask',
      list: { monitors: [], windows: [{ asks: true, id: '1', title: 'Janela' }] },
      asks: [[], [true]],
      hint: TXT_HINT_SYSTEM,
    },
    {
      what: 'an X11 or Windows list has no such member',
      list: { monitors: [{ id: '1', name: 'Monitor 1' }], windows: [{ id: '77', title: 'Editor' }] },
      asks: [[false], [false]],
      hint: TXT_HINT,
    },
    {
      what: 'only a true boolean asks',
      list: { monitors: [{ id: '1', asks: 'true' }, { id: '2', asks: 1 }, null], windows: [{ id: '3', asks: {} }] },
      asks: [[false, false, false], [false]],
      hint: TXT_HINT,
    },
  ];
  for (const c of cases) {
    const groups = pickerGroups(c.list);
    assert.deepEqual(asking(groups), c.asks, c.what);
    assert.equal(pickerHint(groups), c.hint, c.what);
  }
  assert.match(TXT_HINT_SYSTEM, /o sistema pergunta qual tela ou janela/);
  assert.match(TXT_HINT_SYSTEM, /Janela vai sem som/);
});

// The capture server checks a ticket with the same HMAC (server/access.cpp); here node's.
test('picker: a ticket names its use, source and expiry under the key, and its proof is the nonce\'s', async () => {
  const key = 'ab'.repeat(32);
  const mac = (text) => createHmac('sha256', key).update(text).digest('hex');
  const cases = [
    { use: 'list', kind: '', id: '' },
    { use: 'start', kind: 'window', id: '123456' },
    { use: 'start', kind: 'monitor', id: '2' },
  ];
  for (const { use, kind, id } of cases) {
    const before = Date.now();
    const { ticket, proof } = await makeTicket(key, use, kind, id);
    const [expiry, nonce, got] = ticket.split('.');
    assert.match(nonce, /^[0-9a-f]{32}$/, use);
    assert.ok(Number(expiry) - before >= 10000 && Number(expiry) - before < 11000, `${use}: expires in 10 s`);
    assert.equal(got, mac([use, kind, id, expiry, nonce].join('\n')), `${use} ${kind} ${id}`);
    assert.equal(proof, mac(`proof\n${nonce}`));
  }
  const a = await makeTicket(key, 'list', '', '');
  const b = await makeTicket(key, 'list', '', '');
  assert.notEqual(a.ticket.split('.')[1], b.ticket.split('.')[1], 'a new nonce each time');
});
