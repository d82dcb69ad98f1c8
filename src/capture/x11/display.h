#pragma once
// Xlib connections and the window facts read over them: one connection per thread,
// atoms, properties, and where a window sits.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/port.h"
#include "capture/x11/xlib.h"

namespace talvoro::x11 {

// Opens a connection of its own (engines that need their own event queue).
Display* open_display();

// The calling thread's own connection, opened on first use and closed when the thread
// ends. nullptr when the display cannot be opened.
Display* thread_display();

Atom atom(Display* dpy, const char* name);

// A 32-bit-format property (CARDINAL, WINDOW, ATOM) as numbers.
std::optional<std::vector<unsigned long>> property_longs(Display* dpy, ::Window w, const char* name, Atom type);
// An 8-bit property's raw bytes, and its type.
std::optional<std::string> property_bytes(Display* dpy, ::Window w, Atom property, Atom* type_out);

// The child of the root that holds `w` (the window manager's frame, or `w` itself).
std::optional<::Window> toplevel_of(Display* dpy, ::Window w);

// Where a window lies in its parent, border included (the root's size for the root).
std::optional<Rect> window_geometry(Display* dpy, ::Window w);

// The window's outer rectangle (frame included) in root coordinates.
std::optional<Rect> outer_rect(Display* dpy, ::Window w);

}  // namespace talvoro::x11
