#pragma once
// The monitors as RandR lists them, read in one place for the listing, the window
// placement test and the engines that follow a monitor.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/port.h"
#include "capture/x11/xlib.h"
#include "lib/result.h"

namespace talvoro::x11 {

// Monitors in XRRGetMonitors order; the display number is the 1-based position.
// Without RandR, the whole root is monitor 1. With `names`, also the EDID monitor
// name (friendly name) and the RandR output name (description).
Result<std::vector<MonitorFacts>> read_monitors(Display* dpy, bool names);

// The monitors' rectangles; the root's alone when the list cannot be read.
std::vector<Rect> monitor_rects(Display* dpy);

// The rectangle of the monitor with this display number as it is now; nullopt when
// there is no such monitor any more.
std::optional<Rect> monitor_rect(Display* dpy, std::uint64_t number);

// Follows one monitor by its display number through RandR changes of the screen, for
// the engines that show a monitor. Selects RandR and structure events on the root of
// its connection when made.
class MonitorFollower {
 public:
  using Clock = std::chrono::steady_clock;
  MonitorFollower(Display* dpy, const MonitorFacts& monitor);

  // Takes `event` when it tells of a change of the screen; false when it is not one.
  bool handle(XEvent& event);

  enum class Place { Same, Moved, Gone };
  // After a change was seen, or a second since the last look (not every change comes
  // with an event: a monitor deleted by name), reads where the monitor is now.
  // Moved: rect() is its new place. Gone: that display number is no more.
  Place check(Clock::time_point now);
  const Rect& rect() const { return rect_; }

 private:
  Display* dpy_;
  std::uint64_t number_;
  Rect rect_;
  int randr_base_ = 0;
  bool changed_ = false;
  Clock::time_point checked_;
};

}  // namespace talvoro::x11
