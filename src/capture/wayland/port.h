#pragma once
// The Wayland port: chosen for the whole run when the session is a Wayland one (a
// Wayland display named) and the desktop's ScreenCast portal answers; otherwise the
// build's own port serves and the portal is never asked.
#include <optional>

#include "capture/port.h"

namespace talvoro {

std::optional<CapturePort> make_wayland_capture_port(const CaptureOptions& options = {});

}  // namespace talvoro
