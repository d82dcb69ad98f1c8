#include "shell/x11_work_area.h"

#include <QGuiApplication>
#include <cstddef>
#include <vector>

// Last, and in this unit only: Xlib's macros (Status, None, Bool) break Qt's and our headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace talvoro {
namespace {

// The root window's CARDINAL list `name`, empty when it is missing.
std::vector<long> root_cardinals(Display* dpy, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, name, False), 0, 1 << 12, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && data) {
    // Format 32 comes as longs, whatever their width.
    const auto* values = reinterpret_cast<const long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

// Read here because Qt drops it as soon as there are several monitors, and the
// tray host's dock then gets covered.
std::optional<ScreenRect> x11_desktop_work_area() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  Display* dpy = x11 ? x11->display() : nullptr;
  if (!dpy) return std::nullopt;
  const std::vector<long> desktop = root_cardinals(dpy, "_NET_CURRENT_DESKTOP");
  const std::vector<long> areas = root_cardinals(dpy, "_NET_WORKAREA");
  const std::size_t at = 4 * static_cast<std::size_t>(desktop.empty() ? 0 : desktop[0]);
  if (areas.size() < at + 4) return std::nullopt;
  const auto v = [&](std::size_t i) { return static_cast<std::int32_t>(areas[at + i]); };
  return ScreenRect{v(0), v(1), v(0) + v(2), v(1) + v(3)};
}

}  // namespace talvoro
