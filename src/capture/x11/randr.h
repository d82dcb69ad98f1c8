#pragma once
// The monitors as RandR lists them, read in one place for the listing, the window
// placement test and the engines that follow a monitor.
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/port.h"
#include "capture/x11/xlib.h"
#include "lib/result.h"

namespace talvoro::x11 {

// Monitors in XRRGetMonitors order; the display number is the 1-based position.
// Without RandR, the whole root is monitor 1. With `names`, also the EDID monitor
// name (friendly name) and the RandR output name (description).
Result<std::vector<MonitorFacts>> read_monitors(Display* dpy, bool names);

// The monitors' rectangles; the root's alone when the list cannot be read.
std::vector<Rect> monitor_rects(Display* dpy);

// The rectangle of the monitor with this display number as it is now; nullopt when
// there is no such monitor any more.
std::optional<Rect> monitor_rect(Display* dpy, std::uint64_t number);

}  // namespace talvoro::x11
