#pragma once
// A window's own content through XComposite: the off-screen storage the server keeps
// for the window's frame, readable even when the window is covered.
#include "capture/x11/image.h"
#include "capture/x11/xlib.h"

namespace talvoro::x11 {

// Reads the frame's content at its current size. nullptr when the frame is not
// viewable (minimised, another desktop) or cannot be read. The image stays valid
// until the reader's next read.
XImage* read_window_content(Display* dpy, ::Window frame, ImageReader& reader);

}  // namespace talvoro::x11
