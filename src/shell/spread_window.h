#pragma once
// The Qt window as toggle_maximize sees it; coordinates are the window system's.
#include <QWidget>

#include "shell/spread.h"

namespace talvoro {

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
