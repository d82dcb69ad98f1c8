#include "shell/capture_side.h"

#include "capture/handlers.h"
#include "capture/server.h"

namespace talvoro {

void start_capture_side() noexcept {
  try {
    // Never freed: connection threads use the handlers until the process is gone.
    static RequestHandlers* handlers = make_request_handlers().release();
    start_capture_server(*handlers);
  } catch (...) {
  }
}

}  // namespace talvoro
