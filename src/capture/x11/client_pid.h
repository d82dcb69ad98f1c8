#pragma once
// The process that owns a window, for per-program sound.
#include <cstdint>

#include "capture/x11/xlib.h"

namespace talvoro::x11 {

// The process of the X client that created the window, as the X server knows it
// (X-Resource; local clients only), else the window's `_NET_WM_PID`. The property is
// what the program says of itself, in its own pid namespace: a sandboxed program
// calls itself 1 or 2. 0 when neither tells.
std::uint32_t window_process_id(Display* dpy, ::Window w);

// The window's `_NET_WM_PID` alone: 0 when it has none.
std::uint32_t claimed_process_id(Display* dpy, ::Window w);

}  // namespace talvoro::x11
