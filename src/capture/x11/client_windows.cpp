/*
 * Turns the root's children into client windows by walking the window tree with XQueryTree and
 * testing for the WM_STATE property. A window that cannot be read is passed over during the
 * search; only failing to read the root fails the whole listing.
 */
#include "capture/x11/client_windows.h"

#include <deque>

#include "capture/x11/display.h"
#include "capture/x11/error_trap.h"

namespace talvoro::x11 {
namespace {

std::optional<std::vector<::Window>> children_of(Display* dpy, ::Window w) {
  ErrorTrap trap(dpy);
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  const bool read = XQueryTree(dpy, w, &root, &parent, &children, &count) != 0;
  std::vector<::Window> out;
  // Copied and freed before the failure check, so the early return leaks nothing.
  if (children) {
    out.assign(children, children + count);
    XFree(children);
  }
  if (!read || trap.failed()) return std::nullopt;
  return out;
}

bool has_wm_state(Display* dpy, ::Window w) {
  const Atom wm_state = atom(dpy, "WM_STATE");
  return property_longs(dpy, w, "WM_STATE", wm_state).has_value();
}

}  // namespace

std::optional<::Window> client_window(Display* dpy, ::Window w) {
  // Frames are shallow; the bound keeps a deep tree of a toolkit's own windows
  // (a top-level window that is not a frame) from costing much.
  constexpr std::size_t max_visits = 64;
  std::deque<::Window> queue{w};
  // The bound counts windows visited, not depth: a frame with three children costs at most four
  // visits. Running out gives nullopt, and top_level_clients then keeps the window itself.
  for (std::size_t visits = 0; !queue.empty() && visits < max_visits; ++visits) {
    const ::Window next = queue.front();
    queue.pop_front();
    if (has_wm_state(dpy, next)) return next;
    if (auto children = children_of(dpy, next)) queue.insert(queue.end(), children->begin(), children->end());
  }
  return std::nullopt;
}

std::optional<std::vector<::Window>> top_level_clients(Display* dpy, ::Window root) {
  auto children = children_of(dpy, root);
  if (!children) return std::nullopt;
  // Replacing in place keeps the stacking order.
  for (::Window& w : *children) {
    if (auto client = client_window(dpy, w)) w = *client;
  }
  return children;
}

}  // namespace talvoro::x11
