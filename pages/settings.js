'use strict';
// Settings page for a window of its own; it has no microphone field, so it saves the Windows default.
(function () {
  const bridge = window.talvoroBridge;
  const appWindow = bridge.window.getCurrentWindow();

  const $ = (id) => document.getElementById(id);
  const urlInput = $('server_url');
  const startMode = $('start_mode');
  const msg = $('msg');

  function call(cmd, args) {
    try {
      // Through its object: the bridge may rely on `this`.
      return Promise.resolve(args === undefined ? bridge.core.invoke(cmd) : bridge.core.invoke(cmd, args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  call('get_settings').then((s) => {
    if (!s) return;
    urlInput.value = s.server_url || '';
    startMode.value = s.start_mode || 'off';
  }, () => { /* the fields keep their defaults */ });

  document.querySelector('.bar').addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const t = e.target;
    if (t && typeof t.closest === 'function' && t.closest('button')) return;
    appWindow.startDragging();
  });

  $('close').addEventListener('click', () => appWindow.close());

  $('form').addEventListener('submit', (e) => {
    e.preventDefault();
    msg.textContent = '';
    const incoming = { server_url: urlInput.value, start_mode: startMode.value, audio_device: '' };
    call('save_settings', { incoming }).then(
      () => { msg.textContent = 'Salvo.'; },
      (err) => { msg.textContent = String(err); });
  });
})();
