#pragma once
// The desktop's work area as the X11 window manager publishes it.
#include <optional>

#include "shell/spread.h"

namespace talvoro {

// The current desktop's _NET_WORKAREA in the window system's pixels, across all
// monitors; nullopt off X11 or when the window manager publishes none.
std::optional<ScreenRect> x11_desktop_work_area();

}  // namespace talvoro
