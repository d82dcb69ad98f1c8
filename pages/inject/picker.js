// The share picker: monitors, then windows and games, each with the thumbnail the capture
// server sends on the list connection; it settles with the chosen { kind, id }, or with a
// NotAllowedError when the user cancels.

const PICKER_Z = 2147483646;
const TXT_CANCEL = 'Compartilhamento cancelado';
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

const cancelError = () => namedError(TXT_CANCEL, 'NotAllowedError');
const thumbHandlers = new WeakMap();

function base64Bytes(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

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

function showPicker(pack) {
  return new Promise((resolve, reject) => {
    const list = (pack && pack.data) || pack || {};
    const ws = (pack && pack.ws) || null;
    // From a same-origin frame inside the room page, cover the whole room page.
    let doc = document;
    try {
      const pd = window.parent && window.parent.document;
      if (pd && pd.body) doc = pd;
    } catch (_) { /* another origin: draw in our own document */ }

    const el = (tag, css, text) => {
      const node = doc.createElement(tag);
      if (css) node.style.cssText = css;
      if (text != null) node.textContent = text;
      return node;
    };

    const layer = el('div', 'position:fixed;inset:0;z-index:' + PICKER_Z + ';background:rgba(0,0,0,.72);' +
      'display:flex;align-items:center;justify-content:center;font:14px/1.35 system-ui,sans-serif;color:#fff');
    const card = el('div', 'width:min(920px,94vw);max-height:min(720px,88vh);display:flex;flex-direction:column;' +
      'overflow:hidden;background:#33363d;border:1px solid #dc2626;border-radius:10px;padding:16px');
    const head = el('div', 'display:flex;align-items:center;justify-content:space-between;gap:12px;flex:0 0 auto');
    head.appendChild(el('div', 'font-size:16px', 'Compartilhar'));
    const closeBtn = el('button', 'width:32px;height:32px;border:none;border-radius:6px;background:transparent;' +
      'color:#fff;font-size:22px;line-height:1;cursor:pointer', '×');
    closeBtn.type = 'button';
    closeBtn.setAttribute('aria-label', 'Fechar');
    head.appendChild(closeBtn);
    card.appendChild(head);
    const groups = pickerGroups(list);
    card.appendChild(el('p', 'margin:8px 0 0;color:#d0d0d0;flex:0 0 auto', pickerHint(groups)));
    const scroll = el('div', 'overflow:auto;flex:1;min-height:0;margin-top:8px');
    card.appendChild(scroll);

    const tiles = [];
    const previews = new Map();
    let selection = null;
    let shareBtn = null;

    groups.forEach(({ title, kind, entries }) => {
      scroll.appendChild(el('div', 'margin:12px 0 8px;color:#dc2626;font-weight:600', title));
      const grid = el('div', 'display:grid;grid-template-columns:repeat(auto-fill, minmax(180px, 1fr));gap:10px');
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
        if (asks) {
          // In the preview's place and size, so the grid stays even.
          tile.dataset.asks = '1';
          tile.appendChild(el('div', 'width:100%;height:104px;box-sizing:border-box;padding:8px;background:#111;' +
            'border:1px dashed #6b7078;border-radius:4px;display:flex;align-items:center;justify-content:center;' +
            'text-align:center;color:#d0d0d0;font-size:12px', TXT_ASKS[kind]));
        } else {
          const preview = el('canvas', 'width:100%;height:104px;background:#111;border-radius:4px');
          preview.width = 320;
          preview.height = 180;
          tile.appendChild(preview);
          previews.set(kind + ':' + id, preview);
        }
        tile.appendChild(el('div', 'font-size:12px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis', label));
        tile.addEventListener('click', () => {
          selection = { kind, id };
          tiles.forEach((other) => { other.style.borderColor = '#6b7078'; });
          tile.style.borderColor = '#dc2626';
          shareBtn.style.display = '';
        });
        tiles.push(tile);
        grid.appendChild(tile);
      });
    });

    const actions = el('div', 'display:flex;gap:8px;margin-top:14px;flex:0 0 auto');
    const actionCss = 'padding:8px 12px;border-radius:6px;color:#fff;cursor:pointer;';
    shareBtn = el('button', actionCss + 'border:1px solid #dc2626;background:#dc2626', 'Compartilhar');
    shareBtn.type = 'button';
    shareBtn.style.display = 'none';
    const cancelBtn = el('button', actionCss + 'border:1px solid #6b7078;background:#2b2d31', 'Cancelar');
    cancelBtn.type = 'button';
    actions.appendChild(shareBtn);
    actions.appendChild(cancelBtn);
    card.appendChild(actions);
    layer.appendChild(card);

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
    const finish = (ok, value) => {
      if (settled) return;
      settled = true;
      if (ws) {
        thumbHandlers.delete(ws);
        try { ws.close(); } catch (_) { /* ignored */ }
      }
      layer.remove();
      if (ok) resolve(value);
      else reject(value);
    };
    shareBtn.addEventListener('click', () => {
      if (selection) finish(true, selection);
    });
    cancelBtn.addEventListener('click', () => finish(false, cancelError()));
    closeBtn.addEventListener('click', () => finish(false, cancelError()));
    layer.addEventListener('click', (e) => {
      if (e.target === layer) finish(false, cancelError());
    });

    (doc.body || doc.documentElement).appendChild(layer);
  });
}
