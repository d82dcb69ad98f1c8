#include "host/request_handlers.h"

#include "capture/loopback_audio.h"
#include "capture/port.h"
#include "capture/session.h"
#include "lib/data_dir.h"
#include "os/fs.h"
#include "server/log.h"
#include "shell/host.h"
#ifdef TALVORO_WAYLAND_PORT
#include "capture/wayland/port.h"
#endif

namespace talvoro {

std::unique_ptr<RequestHandlers> make_request_handlers() {
#ifdef TALVORO_WAYLAND_PORT
  // A Wayland session shares through its portal for the whole run, never mixed with X11.
  if (auto wayland = make_wayland_capture_port()) return make_capture_handlers(*wayland, make_loopback_audio());
#endif
  return make_capture_handlers(make_capture_port(), make_loopback_audio());
}

}  // namespace talvoro

namespace talvoro {

CaptureAccess& host_capture_access() {
  static auto* access = [] {
    const std::string key = make_capture_key();
    const auto dir = data_dir();
    const std::filesystem::path path = dir ? *dir / host_key_file : std::filesystem::path(host_key_file);
    // A new file is the user's alone; one left from before might be readable by others.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (auto written = replace_file(path, key); !written) log_line("chave da tela nao gravada: " + written.error());
    return new CaptureAccess(key, std::string(shell_origin));
  }();
  return *access;
}

}  // namespace talvoro
