'use strict';
// Main page: title bar, room frame and settings overlay. The shell is reached only through the
// bridge, the room page only through window messages.
(function () {
  const bridge = window.talvoroBridge;
  const appWindow = bridge.window.getCurrentWindow();

  const $ = (id) => document.getElementById(id);
  const site = $('site');
  const config = $('config');
  const form = $('form');
  const urlInput = $('server_url');
  const micList = $('audio_device');
  const startMode = $('start_mode');
  const msg = $('msg');
  const maxBtn = $('max');
  const bar = document.querySelector('.bar');

  let openedUrl = '';
  let micSaved = '';

  function call(cmd, args) {
    try {
      // Through its object: the bridge may rely on `this`.
      return Promise.resolve(args === undefined ? bridge.core.invoke(cmd) : bridge.core.invoke(cmd, args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function openSite(url) {
    if (!url || url === openedUrl) return;
    openedUrl = url;
    site.src = url;
  }

  function isWindowsCommMic(device) {
    if (!device) return false;
    if (String(device.deviceId || '').toLowerCase() === 'communications') return true;
    const label = String(device.label || '').toLowerCase();
    if (label.startsWith('communications -') || label.startsWith('communications \u2014')) return true;
    return label.startsWith('comunica') && label.indexOf(' - ') > 0;
  }

  const isUsableMic = (d) => d && d.kind === 'audioinput' && !isWindowsCommMic(d);

  function fillMics(devices, selected) {
    if (!micList || document.activeElement === micList) return;
    const kept = (Array.isArray(devices) ? devices : []).filter(
      (d) => d && d.deviceId && (!d.kind || d.kind === 'audioinput') && !isWindowsCommMic(d));
    if (!kept.length && micList.options.length > 1) return;
    const show = micList.dataset.picked || selected || micSaved || '';
    micList.textContent = '';
    micList.add(new Option('Padrão do Windows', ''));
    kept.forEach((d, i) => {
      micList.add(new Option(d.label ? String(d.label) : 'Microfone ' + (i + 1), String(d.deviceId)));
    });
    micList.value = show;
    if (micList.value !== show) micList.value = '';
  }

  // The origin of the room frame's address (server_url): the microphone messages go only there,
  // so a page the frame has moved on to hears nothing. Empty while the address is no URL.
  function roomOrigin() {
    const src = site.getAttribute('src');
    if (!src) return '';
    try {
      const origin = new URL(src, document.baseURI).origin;
      return origin === 'null' ? '' : origin;
    } catch (_) {
      return '';
    }
  }

  function askRoomForMics() {
    try {
      const w = site.contentWindow;
      const origin = roomOrigin();
      if (w && origin) w.postMessage({ t: 'talvoro-list-mics' }, origin);
    } catch (_) { /* the frame may be gone mid-navigation */ }
  }

  async function loadMics(selected) {
    micSaved = selected ? String(selected) : '';
    const md = navigator.mediaDevices;
    if (!md || typeof md.enumerateDevices !== 'function') {
      askRoomForMics();
      return;
    }
    try {
      const kept = (await md.enumerateDevices()).filter(isUsableMic);
      if (kept.some((d) => d.label)) {
        fillMics(kept, micSaved);
        return;
      }
      // Labels stay hidden until this page has opened a microphone once.
      const probe = await md.getUserMedia({ audio: { deviceId: { ideal: 'default' } }, video: false });
      probe.getTracks().forEach((t) => t.stop());
      fillMics((await md.enumerateDevices()).filter(isUsableMic), micSaved);
    } catch (_) {
      askRoomForMics();
    }
  }

  function pushMic(deviceId) {
    try {
      const w = site.contentWindow;
      const origin = roomOrigin();
      if (w && origin) w.postMessage({ t: 'talvoro-set-mic', deviceId: deviceId ? String(deviceId) : '' }, origin);
    } catch (_) { /* lost messages are resent on the next fill */ }
  }

  function fillSettings(settings, enumerate) {
    const s = settings || {};
    urlInput.value = s.server_url || '';
    startMode.value = s.start_mode || '';
    micSaved = s.audio_device ? String(s.audio_device) : '';
    if (!micList.dataset.picked && micSaved) micList.value = micSaved;
    pushMic(micSaved);
    if (enumerate) loadMics(micSaved);
  }

  function saveCurrent(done) {
    const incoming = {
      server_url: urlInput.value,
      start_mode: startMode.value,
      audio_device: micList.value,
    };
    call('save_settings', { incoming }).then(
      () => { if (done) done(); },
      (err) => { msg.textContent = String(err); });
  }

  function openConfig() {
    msg.textContent = '';
    delete micList.dataset.picked;
    config.hidden = false;
    call('get_settings').then((s) => fillSettings(s, true));
  }

  function closeConfig() {
    config.hidden = true;
  }

  call('get_settings').then((s) => {
    fillSettings(s, true);
    openSite(s && s.server_url);
  });

  // The room's share asks are answered here, over the whole window, out of the room's reach.
  if (window.TalvoroSharePicker) {
    window.TalvoroSharePicker.serve({ frame: site, roomOrigin, access: () => call('capture_access') });
  }

  // A push made before the room document existed went to the frame's empty first document, and a
  // reload starts the room without a choice: every load of the room gets the microphone again.
  site.addEventListener('load', () => pushMic(micSaved));

  window.addEventListener('message', (e) => {
    const data = e.data;
    if (!data || data.t !== 'talvoro-mics') return;
    const origin = roomOrigin();
    if (!origin || e.origin !== origin || e.source !== site.contentWindow) return;
    fillMics(data.devices, micSaved);
  });

  micList.addEventListener('change', () => {
    const value = micList.value;
    micList.dataset.picked = value;
    micSaved = value;
    pushMic(value);
    saveCurrent();
  });

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    msg.textContent = '';
    pushMic(micList.value);
    saveCurrent(() => { msg.textContent = 'Salvo.'; });
  });

  bridge.event.listen('settings-changed', (ev) => {
    if (!ev || !ev.payload) return;
    fillSettings(ev.payload, false);
    if (ev.payload.server_url) openSite(ev.payload.server_url);
  });

  $('settings').addEventListener('click', () => {
    if (config.hidden) openConfig();
    else closeConfig();
  });
  $('config-close').addEventListener('click', closeConfig);
  config.addEventListener('click', (e) => {
    if (e.target === config) closeConfig();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !config.hidden) closeConfig();
  });

  $('min').addEventListener('click', () => appWindow.minimize());
  $('close').addEventListener('click', () => appWindow.close());
  maxBtn.addEventListener('click', () => {
    call('toggle_maximize').then((maximized) => {
      if (maximized === true) {
        maxBtn.textContent = '\u2750';
        maxBtn.setAttribute('aria-label', 'Restaurar');
      } else {
        maxBtn.textContent = '\u25A1';
        maxBtn.setAttribute('aria-label', 'Maximizar');
      }
    }, (err) => { msg.textContent = String(err); });
  });

  // Maximizing belongs to the max button alone; the shell would otherwise toggle on a bar double-click.
  bar.addEventListener('dblclick', (e) => {
    e.preventDefault();
    e.stopPropagation();
  }, true);
})();
