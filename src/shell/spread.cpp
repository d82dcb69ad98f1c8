#include "shell/spread.h"

#include <algorithm>
#include <utility>

namespace talvoro {
namespace {

Status place_at_least_min(SpreadWindow& window, const ScreenRect& r) {
  return window.place(r.left, r.top, std::max(r.right - r.left, min_window_width),
                      std::max(r.bottom - r.top, min_window_height));
}

}  // namespace

std::optional<ScreenRect> monitor_work_area(const ScreenRect& monitor, const ScreenRect& desktop_work_area) {
  const ScreenRect r{std::max(monitor.left, desktop_work_area.left), std::max(monitor.top, desktop_work_area.top),
                     std::min(monitor.right, desktop_work_area.right),
                     std::min(monitor.bottom, desktop_work_area.bottom)};
  if (r.left >= r.right || r.top >= r.bottom) return std::nullopt;
  return r;
}

Result<bool> toggle_maximize(SpreadState& state, SpreadWindow& window) {
  std::lock_guard maxed_lock(state.maxed_mutex);
  if (state.maxed) {
    std::lock_guard saved_lock(state.saved_mutex);
    // Taken out before the move: a failed restore has dropped it.
    std::optional<ScreenRect> saved = std::exchange(state.saved, std::nullopt);
    if (saved) {
      if (auto placed = place_at_least_min(window, *saved); !placed) return fail(placed.error());
    }
    state.maxed = false;
    return false;
  }
  auto outer = window.outer_rect();
  if (!outer) return fail(outer.error());
  auto area = window.work_area();
  if (!area) return fail(area.error());
  if (auto placed = place_at_least_min(window, area.value()); !placed) return fail(placed.error());
  {
    std::lock_guard saved_lock(state.saved_mutex);
    state.saved = outer.value();
  }
  state.maxed = true;
  return true;
}

}  // namespace talvoro
