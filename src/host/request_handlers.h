#pragma once
#include <memory>

#include "server/listener.h"

namespace talvoro {

// The request handlers of this build: listing and sharing over the platform port.
std::unique_ptr<RequestHandlers> make_request_handlers();

}  // namespace talvoro
