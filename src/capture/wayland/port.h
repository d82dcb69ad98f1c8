#pragma once
// The Wayland port: chosen for the whole run when the session is a Wayland one (a
// Wayland display named, and no X11 session type said). The portal is asked at each
// listing and each share, so a desktop whose portal answers late, or comes back, is
// served; X11 through XWayland, which cannot see the desktop, is never the fallback.
#include <optional>

#include "capture/port.h"

namespace talvoro {

std::optional<CapturePort> make_wayland_capture_port(const CaptureOptions& options = {});

}  // namespace talvoro
