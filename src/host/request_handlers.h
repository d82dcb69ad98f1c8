#pragma once
#include <memory>

#include "server/listener.h"

namespace talvoro {

// The request handlers of this build: listing and sharing over its capture port and
// loopback sound. The wiring lives here, outside the core library.
std::unique_ptr<RequestHandlers> make_request_handlers();

// The name of the file a capture host run alone keeps its key in, in the data folder.
inline constexpr std::string_view host_key_file = "talvoro-tela-host.key";

// A capture host run alone (tests, benchmarks) has no shell page to hand its key to: it
// makes one and writes it where only its user can read it, beside talvoro.json, for
// clients of the same user. Never freed, as the handlers.
CaptureAccess& host_capture_access();

}  // namespace talvoro
