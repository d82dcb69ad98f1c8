#pragma once
// What the screen shows: reads of the root window, for the screen region grab, the
// change-driven monitor engine, and the soft monitor engine's source (XDamage on the
// root tells when the monitor's area changed; without DAMAGE it polls). The source
// follows its display number through RandR changes and fails once it is gone.
#include <memory>
#include <optional>

#include "capture/port.h"
#include "capture/x11/image.h"
#include "capture/x11/xlib.h"
#include "lib/result.h"

namespace talvoro::x11 {

// Reads `rect` of the root (which must lie on it). The image stays valid until the
// reader's next read; nullptr on failure.
XImage* read_root_area(Display* dpy, const Rect& rect, ImageReader& reader);

// What the screen shows in `rect`; parts outside the root are black.
std::optional<Image> grab_screen_area(Display* dpy, const Rect& rect);

// The soft monitor engine's source over a connection of its own; the failure is the
// system's text.
Result<std::unique_ptr<MonitorDuplication>> open_damage_duplication(const MonitorFacts& monitor);

}  // namespace talvoro::x11
