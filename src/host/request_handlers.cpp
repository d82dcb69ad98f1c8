#include "host/request_handlers.h"

#include "capture/loopback_audio.h"
#include "capture/port.h"
#include "capture/session.h"

namespace talvoro {

std::unique_ptr<RequestHandlers> make_request_handlers() {
  return make_capture_handlers(make_capture_port(), make_loopback_audio());
}

}  // namespace talvoro
