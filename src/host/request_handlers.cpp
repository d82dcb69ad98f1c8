#include "host/request_handlers.h"

#include "capture/platform.h"
#include "capture/session.h"

namespace talvoro {

std::unique_ptr<RequestHandlers> make_request_handlers() { return make_capture_handlers(make_native_platform()); }

}  // namespace talvoro
