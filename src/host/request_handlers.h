#pragma once
#include <memory>

#include "server/listener.h"

namespace talvoro {

// The request handlers of this build: listing and sharing over its capture port and
// loopback sound. The wiring lives here, outside the core library.
std::unique_ptr<RequestHandlers> make_request_handlers();

}  // namespace talvoro
