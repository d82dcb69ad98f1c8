#pragma once
// The page half of the bridge, run at document creation in every frame; it defines
// window.talvoroBridge only in documents of the shell host. The native half checks
// every call's origin all the same.
#include <string>
#include <string_view>

#include "shell/bridge.h"
#include "shell/host.h"

namespace talvoro {

// After the names of the shell host and the bridge's address, given by bridge_script().
inline constexpr std::string_view bridge_script_body = R"JS(
  if (location.protocol !== SHELL_SCHEME + ':' || location.host !== SHELL_HOST || window.talvoroBridge) return;

  let serial = 0;
  const handlers = new Map();

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      let query = 'n=' + (++serial) + '&c=' + encodeURIComponent(String(command));
      if (args !== undefined) {
        let text;
        try {
          text = JSON.stringify(args);
        } catch (err) {
          reject(String(err));
          return;
        }
        if (text !== undefined) query += '&a=' + encodeURIComponent(text);
      }
      const xhr = new XMLHttpRequest();
      xhr.open('GET', BRIDGE_URL + '?' + query, true);
      xhr.onload = () => {
        let reply;
        try {
          reply = JSON.parse(xhr.responseText);
        } catch (err) {
          reject('o Talvoro respondeu fora do esperado');
          return;
        }
        if (reply && Object.prototype.hasOwnProperty.call(reply, 'err')) reject(reply.err);
        else resolve(reply ? reply.ok : undefined);
      };
      xhr.onerror = () => reject('o Talvoro não respondeu');
      xhr.send();
    });
  }

  function listen(event, handler) {
    const name = String(event);
    if (!handlers.has(name)) handlers.set(name, []);
    const list = handlers.get(name);
    list.push(handler);
    return Promise.resolve(() => {
      const i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    });
  }

  // Called by the shell; a failing handler does not stop the others.
  function emit(event, payload) {
    for (const handler of (handlers.get(event) || []).slice()) {
      try {
        handler({ event, payload });
      } catch (err) {
        setTimeout(() => { throw err; });
      }
    }
  }

  const current = {
    minimize: () => invoke('plugin:window|minimize'),
    close: () => invoke('plugin:window|close'),
    startDragging: () => invoke('plugin:window|start_dragging'),
  };

  window.talvoroBridge = {
    core: { invoke },
    event: { listen },
    window: { getCurrentWindow: () => current },
  };
  Object.defineProperty(window, '__talvoroEmit', { value: emit });

  // Drag regions: a primary press on the marked element itself, never on a control.
  document.addEventListener('mousedown', (e) => {
    const t = e.target;
    if (e.button !== 0 || !(t instanceof Element) || !t.hasAttribute('data-talvoro-drag-region')) return;
    if (t.closest('button, a, input, select, textarea, [contenteditable="true"]')) return;
    current.startDragging();
  });
)JS";

inline std::string bridge_script() {
  auto quoted = [](std::string_view v) { return "'" + std::string(v) + "'"; };
  return "(function () {\n  'use strict';\n  const SHELL_SCHEME = " + quoted(shell_scheme) +
         ", SHELL_HOST = " + quoted(shell_host) +
         ", BRIDGE_URL = " + quoted(std::string(shell_origin) + std::string(bridge_path)) + ";" +
         std::string(bridge_script_body) + "})();\n";
}

}  // namespace talvoro
