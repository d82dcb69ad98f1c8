#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>

#include "shell/process_env.h"

namespace talvoro {

void prepare_web_engine_environment() {
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
}

std::optional<std::string> display_problem() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform && std::string_view(platform) != "xcb") return std::nullopt;  // Qt's own business
  if (!platform) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) return std::nullopt;
  }
  const char* name = std::getenv("DISPLAY");
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::string("não consegui abrir a tela X11 \"") + (name ? name : "") + "\"";
  XCloseDisplay(dpy);
  return std::nullopt;
}

}  // namespace talvoro
