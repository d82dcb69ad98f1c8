/*
 * Opens X connections and reads window properties and positions over them. Requests about a window
 * run under an ErrorTrap, because the window can vanish between two calls; failures come back as
 * nullopt. The property readers share PropertyReply, which owns the reply's memory, so their
 * results are copies that outlive it.
 */
#include "capture/x11/display.h"

#include "capture/x11/error_trap.h"

namespace talvoro::x11 {
namespace {

struct ThreadDisplay {
  Display* dpy = nullptr;
  ~ThreadDisplay() {
    if (dpy) XCloseDisplay(dpy);
  }
};

thread_local ThreadDisplay thread_display_holder;
// Remembers a failed open too, so later calls on this thread get nullptr at once instead of trying
// again.
thread_local bool thread_display_tried = false;

}  // namespace

Display* open_display() {
  init_xlib();
  return XOpenDisplay(nullptr);
}

// The holder closes the connection when the thread ends, so callers must not close it themselves.
Display* thread_display() {
  if (!thread_display_holder.dpy && !thread_display_tried) {
    thread_display_tried = true;
    thread_display_holder.dpy = open_display();
  }
  return thread_display_holder.dpy;
}

Atom atom(Display* dpy, const char* name) { return XInternAtom(dpy, name, False); }

namespace {

// One XGetWindowProperty under an error trap; the reply is freed with the object.
struct PropertyReply {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;

  PropertyReply(Display* dpy, ::Window w, Atom property, Atom wanted) {
    unsigned long after = 0;
    ErrorTrap trap(dpy);
    // The length is in 32-bit units: 1 << 16 reads at most 65536 of them, or 262144 bytes. A
    // longer value is cut there, since `after` is not looked at.
    const int rc =
        XGetWindowProperty(dpy, w, property, 0, 1 << 16, False, wanted, &type, &format, &count, &after, &data);
    // Dropping the data on failure lets callers test `data` alone.
    if ((trap.failed() || rc != 0) && data) {
      XFree(data);
      data = nullptr;
    }
  }
  ~PropertyReply() {
    if (data) XFree(data);
  }
  PropertyReply(const PropertyReply&) = delete;
  PropertyReply& operator=(const PropertyReply&) = delete;
};

}  // namespace

std::optional<std::vector<unsigned long>> property_longs(Display* dpy, ::Window w, const char* name, Atom type) {
  const PropertyReply reply(dpy, w, atom(dpy, name), type);
  // A property that exists with no items passes this check and gives an empty vector, so callers
  // must test for that before taking the first value.
  if (!reply.data || reply.format != 32 || reply.type != type) return std::nullopt;
  // Format-32 data comes as longs in the client, whatever their width.
  const auto* values = reinterpret_cast<const unsigned long*>(reply.data);
  return std::vector<unsigned long>(values, values + reply.count);
}

std::optional<std::string> property_bytes(Display* dpy, ::Window w, Atom property, Atom* type_out) {
  const PropertyReply reply(dpy, w, property, AnyPropertyType);
  if (!reply.data || reply.format != 8) return std::nullopt;
  // Written only on success; after nullopt the caller's value is unchanged.
  if (type_out) *type_out = reply.type;
  return std::string(reinterpret_cast<const char*>(reply.data), reply.count);
}

std::optional<::Window> toplevel_of(Display* dpy, ::Window w) {
  ErrorTrap trap(dpy);
  ::Window current = w;
  for (int depth = 0; depth < 64; ++depth) {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, current, &root, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    // The root itself has parent 0 and is returned as it is.
    if (parent == root || parent == 0) return current;
    current = parent;
  }
  return std::nullopt;
}

std::optional<Rect> window_geometry(Display* dpy, ::Window w) {
  ErrorTrap trap(dpy);
  ::Window root = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (!XGetGeometry(dpy, w, &root, &x, &y, &width, &height, &border, &depth) || trap.failed()) return std::nullopt;
  // X gives the size without the border, which lies on both sides: width 800 with border 2 becomes
  // 804. The position is already the border's outer corner.
  return Rect{x, y, static_cast<std::int32_t>(width + 2 * border), static_cast<std::int32_t>(height + 2 * border)};
}

std::optional<Rect> outer_rect(Display* dpy, ::Window w) {
  ErrorTrap trap(dpy);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, w, &attrs)) return std::nullopt;
  int x = 0;
  int y = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) return std::nullopt;
  if (trap.failed()) return std::nullopt;
  long left = 0, right = 0, top = 0, bottom = 0;
  // The extents come as left, right, top, bottom. A client at 105,130 sized 800x600 with extents
  // 5, 5, 30, 5 gives 100,100 and 810x635. Without the property they stay 0 and the client's own
  // area is returned.
  if (auto extents = property_longs(dpy, w, "_NET_FRAME_EXTENTS", XA_CARDINAL); extents && extents->size() == 4) {
    left = static_cast<long>((*extents)[0]);
    right = static_cast<long>((*extents)[1]);
    top = static_cast<long>((*extents)[2]);
    bottom = static_cast<long>((*extents)[3]);
  }
  return Rect{static_cast<std::int32_t>(x - left), static_cast<std::int32_t>(y - top),
              static_cast<std::int32_t>(attrs.width + left + right),
              static_cast<std::int32_t>(attrs.height + top + bottom)};
}

}  // namespace talvoro::x11
