#include "capture/x11/window_capture.h"

#include "capture/x11/error_trap.h"

namespace talvoro::x11 {

XImage* read_window_content(Display* dpy, ::Window frame, ImageReader& reader) {
  XWindowAttributes attrs{};
  {
    ErrorTrap trap(dpy);
    if (!XGetWindowAttributes(dpy, frame, &attrs) || trap.failed()) return nullptr;
  }
  // An unmapped window has no content to name.
  if (attrs.map_state != IsViewable) return nullptr;
  Pixmap pixmap = 0;
  {
    ErrorTrap trap(dpy);
    // Named afresh for every read: a resize or a remap gives the window new storage.
    pixmap = XCompositeNameWindowPixmap(dpy, frame);
    if (trap.failed()) return nullptr;
  }
  // The image is read into client memory, so it outlives the pixmap.
  XImage* image = reader.read(pixmap, 0, 0, static_cast<unsigned>(attrs.width + 2 * attrs.border_width),
                              static_cast<unsigned>(attrs.height + 2 * attrs.border_width),
                              static_cast<unsigned>(attrs.depth), attrs.visual);
  ErrorTrap trap(dpy);
  XFreePixmap(dpy, pixmap);
  return image;
}

}  // namespace talvoro::x11
