'use strict';
// The share picker, drawn by the shell's own page over the whole window as a browser draws
// its own: the room page asks for a share and gets back only a ticket for the one source the
// user chose here. Titles and thumbnails of other windows never reach the room, and only a
// real press in this page chooses. The capture server is reached with tickets made with the
// key of this run, which only the shell's pages hold; its replies prove the same key, so a
// program that took the capture port first is told apart and refused.
(function () {
  const CAPTURE_URL = 'ws://127.0.0.1:18772/';
  const CAPTURE_PORT = 18772;
  const LIST_TIMEOUT_MS = 6000;
  // A ticket is good this long: the room dials at once, the server takes none older.
  const TICKET_LIFE_MS = 10000;
  const PICKER_Z = 2147483646;

  const TXT_LIST = 'Não deu para listar as telas';
  const TXT_CANCEL = 'Compartilhamento cancelado';
  const TXT_SHARE = 'Não deu para compartilhar a tela';
  const TXT_BUSY = 'Já há uma escolha de tela aberta';
  const TXT_NO_CLICK = 'Compartilhar a tela pede um clique na sala';
  const TXT_IMPOSTOR = 'Outro programa ocupa a porta ' + CAPTURE_PORT + ' do Talvoro. ' +
    'O compartilhamento foi recusado: feche esse programa e abra o Talvoro de novo.';
  const TXT_HINT = 'Clique na miniatura para escolher. O botão Compartilhar aparece em seguida. ' +
    'Janela ou jogo leva o som daquele programa. Monitor leva o som inteiro do PC. ' +
    'Jogo em tela cheia exclusiva: escolha o monitor.';
  // Where the system's own chooser names the screen or window (Wayland desktops), no program
  // can be tied to a window, so a window goes without sound.
  const TXT_HINT_SYSTEM = 'Clique num quadro para escolher. O botão Compartilhar aparece em seguida; ' +
    'depois o sistema pergunta qual tela ou janela compartilhar. ' +
    'Tela inteira leva o som inteiro do PC. Janela vai sem som.';
  const TXT_ASKS = {
    monitor: 'O sistema pergunta qual tela depois de Compartilhar',
    window: 'O sistema pergunta qual janela depois de Compartilhar',
  };

  function namedError(message, name) {
    try {
      return new DOMException(message, name);
    } catch (_) {
      const e = new Error(message);
      e.name = name;
      return e;
    }
  }
  const cancelError = () => namedError(TXT_CANCEL, 'NotAllowedError');
  // The picker's own failures keep their names across the window message.
  const errorRecord = (err) => ({
    name: err && (err.name === 'NotAllowedError' || err.name === 'AbortError') ? err.name : 'AbortError',
    message: (err && err.message) || TXT_SHARE,
  });

  // --- tickets ---------------------------------------------------------------------------

  const encoder = new TextEncoder();
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');

  function randomNonce() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return hex(bytes);
  }

  async function hmac(key, text) {
    const k = await crypto.subtle.importKey('raw', encoder.encode(key), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    return hex(await crypto.subtle.sign('HMAC', k, encoder.encode(text)));
  }

  // A single-use ticket for one request, and the proof the server's reply must carry for it.
  async function makeTicket(key, use, kind, id) {
    const nonce = randomNonce();
    const expiry = String(Date.now() + TICKET_LIFE_MS);
    const mac = await hmac(key, [use, kind, id, expiry, nonce].join('\n'));
    return { ticket: expiry + '.' + nonce + '.' + mac, proof: await hmac(key, 'proof\n' + nonce) };
  }

  // --- the list --------------------------------------------------------------------------

  const thumbHandlers = new WeakMap();

  function base64Bytes(text) {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  // The list reply and the still open list connection, for the thumbnails. A reply without
  // the proof of our key comes from a program that is not Talvoro's server.
  async function askList(key) {
    const { ticket, proof } = await makeTicket(key, 'list', '', '');
    return new Promise((resolve, reject) => {
      const fail = (text) => reject(namedError(text || TXT_LIST, 'AbortError'));
      let ws;
      try {
        ws = new WebSocket(CAPTURE_URL);
      } catch (_) {
        fail();
        return;
      }
      let settled = false;
      const timer = setTimeout(() => {
        if (settled) return;
        settled = true;
        try { ws.close(); } catch (_) { /* ignored */ }
        fail();
      }, LIST_TIMEOUT_MS);
      ws.addEventListener('open', () => {
        try { ws.send(JSON.stringify({ op: 'list', ticket })); } catch (_) { /* the timer ends it */ }
      });
      ws.addEventListener('message', (ev) => {
        if (typeof ev.data !== 'string') return;
        let m;
        try {
          m = JSON.parse(ev.data);
        } catch (_) {
          return;
        }
        if (!m || typeof m !== 'object') return;
        if (m.op === 'thumb') {
          const h = thumbHandlers.get(ws);
          if (h) h(m);
          return;
        }
        if (settled || (m.windows == null && m.monitors == null)) return;
        settled = true;
        clearTimeout(timer);
        if (m.proof !== proof) {
          try { ws.close(); } catch (_) { /* ignored */ }
          fail(TXT_IMPOSTOR);
          return;
        }
        resolve({ data: m, ws });
      });
      ws.addEventListener('error', () => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        fail();
      });
    });
  }

  // --- the picker ------------------------------------------------------------------------

  // The picker's groups in the order shown: monitors first, then windows and games, each in the
  // server's order, with the name a tile shows ("Monitor" or "Janela" when the entry has none).
  // An entry with `asks` true stands for the system's chooser: it never gets a thumbnail, so its
  // tile says instead that the system will ask.
  function pickerGroups(list) {
    const group = (title, entries, kind, nameKey, fallbackName) => ({
      title,
      kind,
      entries: (Array.isArray(entries) ? entries : []).map((entry) => ({
        id: String(entry && entry.id),
        label: (entry && entry[nameKey]) ? String(entry[nameKey]) : fallbackName,
        asks: !!entry && entry.asks === true,
      })),
    });
    return [
      group('Monitores', list.monitors, 'monitor', 'name', 'Monitor'),
      group('Janelas e jogos', list.windows, 'window', 'title', 'Janela'),
    ];
  }

  // The note under the title: the system's own wording where any entry opens its chooser.
  function pickerHint(groups) {
    return groups.some((g) => g.entries.some((e) => e.asks)) ? TXT_HINT_SYSTEM : TXT_HINT;
  }

  const el = (tag, css, text) => {
    const node = document.createElement(tag);
    if (css) node.style.cssText = css;
    if (text != null) node.textContent = text;
    return node;
  };

  const LAYER_CSS = 'position:fixed;inset:0;z-index:' + PICKER_Z + ';background:rgba(0,0,0,.72);' +
    'display:flex;align-items:center;justify-content:center;font:14px/1.35 system-ui,sans-serif;color:#fff';
  const CARD_CSS = 'width:min(920px,94vw);max-height:min(720px,88vh);display:flex;flex-direction:column;' +
    'overflow:hidden;background:#33363d;border:1px solid #dc2626;border-radius:10px;padding:16px';
  const ACTION_CSS = 'padding:8px 12px;border-radius:6px;color:#fff;cursor:pointer;';

  // The dialog frame both the picker and the notice use: layer, card, head with its title and
  // close button. Focus moves in and comes back where it was; Tab stays inside.
  function dialog(title) {
    const layer = el('div', LAYER_CSS);
    const card = el('div', CARD_CSS);
    card.setAttribute('role', 'dialog');
    card.setAttribute('aria-modal', 'true');
    const titleId = 'talvoro-picker-title';
    card.setAttribute('aria-labelledby', titleId);
    const head = el('div', 'display:flex;align-items:center;justify-content:space-between;gap:12px;flex:0 0 auto');
    const heading = el('div', 'font-size:16px', title);
    heading.id = titleId;
    head.appendChild(heading);
    const closeBtn = el('button', 'width:32px;height:32px;border:none;border-radius:6px;background:transparent;' +
      'color:#fff;font-size:22px;line-height:1;cursor:pointer', '×');
    closeBtn.type = 'button';
    closeBtn.setAttribute('aria-label', 'Fechar');
    head.appendChild(closeBtn);
    card.appendChild(head);
    layer.appendChild(card);
    const before = document.activeElement;
    return {
      layer,
      card,
      closeBtn,
      open(first) {
        (document.body || document.documentElement).appendChild(layer);
        try { (first || closeBtn).focus(); } catch (_) { /* ignored */ }
      },
      close() {
        layer.remove();
        try { if (before && typeof before.focus === 'function') before.focus(); } catch (_) { /* ignored */ }
      },
    };
  }

  const focusables = (root) => Array.from(root.querySelectorAll('button')).filter((b) => b.style.display !== 'none');

  // Tab and Shift+Tab go round the dialog's buttons and never leave it.
  function trapTab(e, root) {
    const all = focusables(root);
    if (!all.length) return;
    const at = all.indexOf(document.activeElement);
    const next = e.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : (at + 1) % all.length;
    e.preventDefault();
    all[next].focus();
  }

  // The tile the arrow key leads to: along the reading order, and up or down by the row's width.
  function tileBeside(tiles, from, key) {
    const at = tiles.indexOf(from);
    if (at < 0) return tiles[0] || null;
    if (key === 'ArrowLeft') return tiles[Math.max(0, at - 1)];
    if (key === 'ArrowRight') return tiles[Math.min(tiles.length - 1, at + 1)];
    const box = (t) => t.getBoundingClientRect();
    const here = box(from);
    const centre = here.left + here.width / 2;
    const rows = tiles.filter((t) => (key === 'ArrowDown' ? box(t).top > here.top + 1 : box(t).top < here.top - 1));
    if (!rows.length) return from;
    const rowTop = key === 'ArrowDown' ? Math.min(...rows.map((t) => box(t).top)) : Math.max(...rows.map((t) => box(t).top));
    const row = rows.filter((t) => Math.abs(box(t).top - rowTop) < 1);
    return row.reduce((best, t) => {
      const d = Math.abs(box(t).left + box(t).width / 2 - centre);
      return d < best.d ? { t, d } : best;
    }, { t: row[0], d: Infinity }).t;
  }

  function showPicker(pack) {
    return new Promise((resolve, reject) => {
      const list = (pack && pack.data) || pack || {};
      const ws = (pack && pack.ws) || null;
      const box = dialog('Compartilhar');
      const { layer, card, closeBtn } = box;
      const groups = pickerGroups(list);
      card.appendChild(el('p', 'margin:8px 0 0;color:#d0d0d0;flex:0 0 auto', pickerHint(groups)));
      const scroll = el('div', 'overflow:auto;flex:1;min-height:0;margin-top:8px');
      card.appendChild(scroll);

      const tiles = [];
      const previews = new Map();
      let selection = null;
      let shareBtn = null;

      const select = (tile, choice) => {
        selection = choice;
        tiles.forEach((other) => {
          other.style.borderColor = '#6b7078';
          other.setAttribute('aria-pressed', 'false');
        });
        tile.style.borderColor = '#dc2626';
        tile.setAttribute('aria-pressed', 'true');
        shareBtn.style.display = '';
      };

      groups.forEach(({ title, kind, entries }, g) => {
        const headingId = 'talvoro-picker-group-' + g;
        const heading = el('div', 'margin:12px 0 8px;color:#dc2626;font-weight:600', title);
        heading.id = headingId;
        heading.setAttribute('role', 'heading');
        heading.setAttribute('aria-level', '2');
        scroll.appendChild(heading);
        const grid = el('div', 'display:grid;grid-template-columns:repeat(auto-fill, minmax(180px, 1fr));gap:10px');
        grid.setAttribute('role', 'group');
        grid.setAttribute('aria-labelledby', headingId);
        scroll.appendChild(grid);
        if (!entries.length) {
          grid.appendChild(el('div', 'opacity:0.7', 'Nada nesta lista.'));
          return;
        }
        entries.forEach(({ id, label, asks }) => {
          const tile = el('button', 'display:flex;flex-direction:column;gap:6px;padding:6px;border-radius:8px;' +
            'border:2px solid #6b7078;background:#2b2d31;color:#fff;cursor:pointer;text-align:left');
          tile.type = 'button';
          tile.dataset.pick = '1';
          tile.setAttribute('aria-label', label);
          tile.setAttribute('aria-pressed', 'false');
          if (asks) {
            // In the preview's place and size, so the grid stays even.
            tile.dataset.asks = '1';
            tile.setAttribute('aria-description', TXT_ASKS[kind]);
            tile.appendChild(el('div', 'width:100%;height:104px;box-sizing:border-box;padding:8px;background:#111;' +
              'border:1px dashed #6b7078;border-radius:4px;display:flex;align-items:center;justify-content:center;' +
              'text-align:center;color:#d0d0d0;font-size:12px', TXT_ASKS[kind]));
          } else {
            const preview = el('canvas', 'width:100%;height:104px;background:#111;border-radius:4px');
            preview.width = 320;
            preview.height = 180;
            preview.setAttribute('aria-hidden', 'true');
            tile.appendChild(preview);
            previews.set(kind + ':' + id, preview);
          }
          tile.appendChild(el('div', 'font-size:12px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis', label));
          const choice = { kind, id };
          tile.addEventListener('click', (e) => {
            if (e.isTrusted) select(tile, choice);
          });
          tile.addEventListener('keydown', (e) => {
            if (!e.isTrusted || e.key !== 'Enter') return;
            // Enter on a tile chooses it at once; a click only selects.
            e.preventDefault();
            select(tile, choice);
            finish(true, choice);
          });
          tiles.push(tile);
          grid.appendChild(tile);
        });
      });

      const actions = el('div', 'display:flex;gap:8px;margin-top:14px;flex:0 0 auto');
      shareBtn = el('button', ACTION_CSS + 'border:1px solid #dc2626;background:#dc2626', 'Compartilhar');
      shareBtn.type = 'button';
      shareBtn.style.display = 'none';
      const cancelBtn = el('button', ACTION_CSS + 'border:1px solid #6b7078;background:#2b2d31', 'Cancelar');
      cancelBtn.type = 'button';
      actions.appendChild(shareBtn);
      actions.appendChild(cancelBtn);
      card.appendChild(actions);

      if (ws) {
        thumbHandlers.set(ws, (m) => {
          const preview = previews.get((m.kind == null ? '' : String(m.kind)) + ':' + String(m.id));
          if (!preview || !m.image) return;
          let bytes;
          try {
            bytes = base64Bytes(String(m.image));
          } catch (_) {
            return;
          }
          createImageBitmap(new Blob([bytes], { type: 'image/jpeg' })).then((bmp) => {
            preview.width = bmp.width;
            preview.height = bmp.height;
            preview.getContext('2d').drawImage(bmp, 0, 0);
            try { bmp.close(); } catch (_) { /* ignored */ }
          }).catch(() => { /* the tile stays dark */ });
        });
      }

      let settled = false;
      function finish(ok, value) {
        if (settled) return;
        settled = true;
        if (ws) {
          thumbHandlers.delete(ws);
          try { ws.close(); } catch (_) { /* ignored */ }
        }
        box.close();
        if (ok) resolve(value);
        else reject(value);
      }
      // Only the user's own presses count: a script's click() is not trusted.
      shareBtn.addEventListener('click', (e) => {
        if (e.isTrusted && selection) finish(true, selection);
      });
      cancelBtn.addEventListener('click', (e) => { if (e.isTrusted) finish(false, cancelError()); });
      closeBtn.addEventListener('click', (e) => { if (e.isTrusted) finish(false, cancelError()); });
      layer.addEventListener('click', (e) => {
        if (e.isTrusted && e.target === layer) finish(false, cancelError());
      });
      layer.addEventListener('keydown', (e) => {
        if (!e.isTrusted) return;
        if (e.key === 'Escape') {
          e.preventDefault();
          finish(false, cancelError());
        } else if (e.key === 'Tab') {
          trapTab(e, card);
        } else if (e.key.startsWith('Arrow') && tiles.includes(document.activeElement)) {
          e.preventDefault();
          const next = tileBeside(tiles, document.activeElement, e.key);
          if (next) next.focus();
        }
      });

      box.open(tiles[0] || cancelBtn);
    });
  }

  // A failure the user must see here, not only the room: the port taken by another program.
  function showNotice(text) {
    const box = dialog('Compartilhar');
    box.card.appendChild(el('p', 'margin:8px 0 0;color:#d0d0d0', text));
    const actions = el('div', 'display:flex;gap:8px;margin-top:14px;flex:0 0 auto');
    const ok = el('button', ACTION_CSS + 'border:1px solid #6b7078;background:#2b2d31', 'Fechar');
    ok.type = 'button';
    actions.appendChild(ok);
    box.card.appendChild(actions);
    const done = (e) => { if (e.isTrusted) box.close(); };
    ok.addEventListener('click', done);
    box.closeBtn.addEventListener('click', done);
    box.layer.addEventListener('keydown', (e) => {
      if (!e.isTrusted) return;
      if (e.key === 'Escape') box.close();
      else if (e.key === 'Tab') trapTab(e, box.card);
    });
    box.open(ok);
  }

  // --- the room's asks -------------------------------------------------------------------

  // Whether a user press in this window is recent enough to stand behind the ask: a press in
  // the room frame counts here too, as the engine passes it up to the frame's ancestors.
  function userPressedLately() {
    const ua = navigator.userActivation;
    return !!ua && ua.isActive === true;
  }

  let asking = false;

  async function answerAsk(access) {
    const { key, listening } = (await access()) || {};
    if (!listening || !key) {
      showNotice(TXT_IMPOSTOR);
      throw namedError(TXT_IMPOSTOR, 'AbortError');
    }
    let pack;
    try {
      pack = await askList(key);
    } catch (err) {
      if (err && err.message === TXT_IMPOSTOR) showNotice(TXT_IMPOSTOR);
      throw err;
    }
    const choice = await showPicker(pack);
    const { ticket, proof } = await makeTicket(key, 'start', choice.kind, choice.id);
    return { kind: choice.kind, id: choice.id, ticket, proof };
  }

  // Serves the asks of the room frame: `frame` is its element, `roomOrigin()` the origin it
  // must have, `access()` a promise of { key, listening }. A document of the room's origin
  // inside the room frame (a room's own inner frame) may ask too; nothing else is answered.
  function serve({ frame, roomOrigin, access }) {
    window.addEventListener('message', (e) => {
      const data = e.data;
      if (!data || typeof data !== 'object' || data.t !== 'talvoro-share-ask') return;
      const room = frame.contentWindow;
      const origin = roomOrigin();
      const source = e.source;
      let fromRoom = !!room && !!origin && e.origin === origin && !!source;
      try {
        fromRoom = fromRoom && (source === room || source.parent === room);
      } catch (_) {
        fromRoom = false; // a window gone meanwhile
      }
      if (!fromRoom) {
        // Anyone else learns only that the answer is no, so its page does not wait for ever.
        try {
          if (source) source.postMessage({ t: 'talvoro-share-choice', n: data.n, error: { name: 'NotAllowedError', message: TXT_CANCEL } }, '*');
        } catch (_) { /* ignored */ }
        return;
      }
      const reply = (body) => {
        try {
          source.postMessage(Object.assign({ t: 'talvoro-share-choice', n: data.n }, body), origin);
        } catch (_) { /* the room moved on */ }
      };
      if (!userPressedLately()) {
        reply({ error: { name: 'NotAllowedError', message: TXT_NO_CLICK } });
        return;
      }
      if (asking) {
        reply({ error: { name: 'AbortError', message: TXT_BUSY } });
        return;
      }
      asking = true;
      answerAsk(access).then((choice) => reply({ choice }), (err) => reply({ error: errorRecord(err) }))
        .finally(() => { asking = false; });
    });
  }

  // serve() is the page's; the rest are its rules, for the node tests.
  window.TalvoroSharePicker = { serve, pickerGroups, pickerHint, makeTicket, TXT_HINT, TXT_HINT_SYSTEM };
})();
