#pragma once
// The mouse pointer for the change-driven engine: its image from XFixes (fetched again
// when XFixes reports a new shape) and its position, polled, since pointer motion
// makes no damage.
#include <optional>

#include "capture/cursor.h"
#include "capture/x11/xlib.h"

namespace talvoro::x11 {

class PointerWatch {
 public:
  // Asks for shape notifications on `dpy`'s root; without XFixes there is no pointer.
  explicit PointerWatch(Display* dpy);
  bool available() const { return fixes_base_ != 0; }

  // Handles one event; true when it was a shape notification.
  bool handle(const XEvent& event);
  // Reads the position now; true when the pointer moved or changed shape since the
  // last poll.
  bool poll();
  // The pointer as it is now (as of the last poll); nullopt when it cannot be read.
  const std::optional<CursorImage>& cursor() const { return cursor_; }
  // Where the pointer's image lay at the poll before the last one (no pixels).
  const std::optional<CursorImage>& previous() const { return previous_; }

 private:
  Display* dpy_;
  int fixes_base_ = 0;
  bool shape_changed_ = true;
  std::int32_t hot_x_ = 0;
  std::int32_t hot_y_ = 0;
  std::optional<CursorImage> cursor_;
  std::optional<CursorImage> previous_;
};

}  // namespace talvoro::x11
