#pragma once
// The process that owns a window, for per-program sound.
#include <cstdint>

#include "capture/x11/xlib.h"

namespace talvoro::x11 {

// The window's `_NET_WM_PID`; for a window without it, the process of the X client
// that created it (X-Resource), which the server knows for local clients only.
// 0 when neither tells.
std::uint32_t window_process_id(Display* dpy, ::Window w);

}  // namespace talvoro::x11
