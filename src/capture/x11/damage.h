#pragma once
// XDamage: when a drawable (or an area of it) changed, for the engines that capture
// on change.
#include <algorithm>
#include <chrono>
#include <optional>

#include <poll.h>

#include "capture/port.h"
#include "capture/x11/error_trap.h"
#include "capture/x11/xlib.h"

namespace talvoro::x11 {

inline bool intersects(const XRectangle& r, const Rect& m) {
  return r.x < m.left + m.width && m.left < r.x + r.width && r.y < m.top + m.height && m.top < r.y + r.height;
}

// A damage subscription on one drawable of a connection of its own; `changed` turns
// true when a damage notification touches `area` (or anywhere, without an area).
class DamageWatch {
 public:
  DamageWatch(Display* dpy, Drawable drawable, std::optional<Rect> area) : dpy_(dpy), area_(area) {
    int error_base = 0;
    XDamageQueryExtension(dpy_, &event_base_, &error_base);
    ErrorTrap trap(dpy_);
    damage_ = XDamageCreate(dpy_, drawable, XDamageReportNonEmpty);
    if (area_) region_ = XFixesCreateRegion(dpy_, nullptr, 0);
    if (trap.failed()) damage_ = 0;
  }
  ~DamageWatch() {
    ErrorTrap trap(dpy_);
    if (region_) XFixesDestroyRegion(dpy_, region_);
    if (damage_) XDamageDestroy(dpy_, damage_);
  }
  bool ok() const { return damage_ != 0; }
  void set_area(const Rect& area) { area_ = area; }

  // Handles one event; true when it was ours.
  bool handle(const XEvent& event) {
    if (event.type != event_base_ + XDamageNotify) return false;
    const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
    if (notify.damage != damage_) return true;
    if (!area_) {
      XDamageSubtract(dpy_, damage_, 0, 0);
      changed = true;
      return true;
    }
    XDamageSubtract(dpy_, damage_, 0, region_);
    int count = 0;
    if (XRectangle* rects = XFixesFetchRegion(dpy_, region_, &count)) {
      for (int i = 0; i < count; ++i) {
        if (intersects(rects[i], *area_)) changed = true;
      }
      XFree(rects);
    }
    return true;
  }

  bool changed = true;  // the first picture is always taken

 private:
  Display* dpy_;
  std::optional<Rect> area_;
  int event_base_ = 0;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
};

// Waits until the connection has events, the wake pipe is written, or `timeout`.
inline void wait_events(Display* dpy, int wake_fd, std::chrono::milliseconds timeout) {
  if (XPending(dpy) > 0) return;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
}

}  // namespace talvoro::x11
