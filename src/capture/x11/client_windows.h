#pragma once
// Top-level windows as a user knows them, on servers whose window manager lists no
// clients (no manager at all, or one that reparents but speaks no EWMH, as twm): each
// child of the root stands for the client window below it that carries WM_STATE.
#include <optional>
#include <vector>

#include "capture/x11/xlib.h"

namespace talvoro::x11 {

// The window at or below `w` that carries WM_STATE, searched breadth first (the
// client sits right below a frame, not deep inside it); nullopt when none does.
std::optional<::Window> client_window(Display* dpy, ::Window w);

// The root's children in stacking order, each replaced by its client window when it
// has one (a manager's frame), else kept as it is (an unmanaged top-level window).
// nullopt when the root cannot be read.
std::optional<std::vector<::Window>> top_level_clients(Display* dpy, ::Window root);

}  // namespace talvoro::x11
