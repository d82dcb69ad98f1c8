#include "shell/capture_side.h"

#include "host/request_handlers.h"
#include "server/access.h"
#include "server/listener.h"
#include "shell/host.h"

namespace talvoro {

CaptureSide start_capture_side() noexcept {
  CaptureSide side;
  try {
    side.key = make_capture_key();
    // Never freed: connection threads use them until the process is gone.
    static RequestHandlers* handlers = make_request_handlers().release();
    static auto* access = new CaptureAccess(side.key, std::string(shell_origin));
    side.listening = static_cast<bool>(start_capture_server(*handlers, *access));
  } catch (...) {
    side.listening = false;
  }
  return side;
}

}  // namespace talvoro
