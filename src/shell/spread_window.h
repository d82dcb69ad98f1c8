#pragma once
// The Qt window as toggle_maximize sees it; coordinates are the window system's.
#include <QWidget>

#include "shell/spread.h"

namespace talvoro {

// Where the window system lets a window place itself (X11, Windows), the shell spreads it; on
// Wayland only the compositor places windows, so there it maximises and restores it.
bool compositor_maximizes();

// The compositor's maximise or restore, by the window's state as the compositor last gave it;
// the result is the state asked for.
bool toggle_compositor_maximize(QWidget& w);

class QtSpreadWindow : public SpreadWindow {
 public:
  explicit QtSpreadWindow(QWidget* w) : w_(w) {}
  Result<ScreenRect> outer_rect() override;
  Result<ScreenRect> work_area() override;
  Status place(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) override;

 private:
  QWidget* w_;
};

}  // namespace talvoro
