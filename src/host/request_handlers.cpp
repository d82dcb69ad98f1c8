#include "host/request_handlers.h"

#include "capture/loopback_audio.h"
#include "capture/port.h"
#include "capture/session.h"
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
