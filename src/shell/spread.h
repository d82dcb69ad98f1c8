#pragma once
// toggle_maximize apart from Qt: the frameless main window is never put in the
// system's maximized state; it is spread over its screen's work area and put back.
#include <cstdint>
#include <mutex>
#include <optional>

#include "lib/result.h"

namespace talvoro {

inline constexpr std::int32_t min_window_width = 1500;
inline constexpr std::int32_t min_window_height = 800;

// A window's or a work area's edges in the window system's pixels (the capture side has a
// Rect of its own).
struct ScreenRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const ScreenRect&) const = default;
};

// On X11 the desktop's work area (_NET_WORKAREA) spans all monitors at once; one
// monitor's work area is the part of it on that monitor, nullopt when none is.
std::optional<ScreenRect> monitor_work_area(const ScreenRect& monitor, const ScreenRect& desktop_work_area);

// What toggle_maximize needs of the window; the Qt window is one, tests pass a fake.
class SpreadWindow {
 public:
  virtual ~SpreadWindow() = default;
  virtual Result<ScreenRect> outer_rect() = 0;
  // The work area of the window's screen, or "não achei o monitor" /
  // "não li a área da tela".
  virtual Result<ScreenRect> work_area() = 0;
  virtual Status place(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) = 0;
};

// Process-wide; whoever needs both takes `maxed_mutex` first.
struct SpreadState {
  std::mutex maxed_mutex;
  bool maxed = false;
  std::mutex saved_mutex;
  std::optional<ScreenRect> saved;
};

// Spreads the window over its work area (at least 1500 x 800, from the area's
// top-left corner) or puts it back where it was; the result is the new `maxed`.
Result<bool> toggle_maximize(SpreadState& state, SpreadWindow& window);

}  // namespace talvoro
