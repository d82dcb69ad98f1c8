#include "shell/spread_window.h"

#include <QGuiApplication>
#include <QScreen>

#include "shell/x11_work_area.h"

namespace talvoro {
namespace {

// In Qt's coordinates; X11 gives device pixels, and Qt scales sizes from the monitor's top-left
// corner.
std::optional<ScreenRect> x11_work_area(const QScreen& screen) {
  const auto desktop = x11_desktop_work_area();
  if (!desktop) return std::nullopt;
  const QRect g = screen.geometry();
  const qreal dpr = screen.devicePixelRatio();
  const ScreenRect monitor{g.left(), g.top(), g.left() + qRound(g.width() * dpr), g.top() + qRound(g.height() * dpr)};
  const auto area = monitor_work_area(monitor, *desktop);
  if (!area) return std::nullopt;
  const auto logical = [dpr](std::int32_t origin, std::int32_t v) {
    return origin + static_cast<std::int32_t>(qRound((v - origin) / dpr));
  };
  return ScreenRect{logical(g.left(), area->left), logical(g.top(), area->top), logical(g.left(), area->right),
                    logical(g.top(), area->bottom)};
}

}  // namespace

bool compositor_maximizes() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

bool toggle_compositor_maximize(QWidget& w) {
  // The state is the compositor's answer: one that refuses to maximise (a tiling one) leaves the
  // window as it was, and the next press asks again.
  const bool maximize = !w.isMaximized();
  if (maximize)
    w.showMaximized();
  else
    w.showNormal();
  return maximize;
}

Result<ScreenRect> QtSpreadWindow::outer_rect() {
  QRect r = w_->frameGeometry();
  return ScreenRect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

Result<ScreenRect> QtSpreadWindow::work_area() {
  QScreen* screen = w_->screen();
  if (!screen) return fail("não achei o monitor");
  if (auto area = x11_work_area(*screen)) return *area;
  QRect a = screen->availableGeometry();
  if (!a.isValid()) return fail("não li a área da tela");
  return ScreenRect{a.left(), a.top(), a.left() + a.width(), a.top() + a.height()};
}

Status QtSpreadWindow::place(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
  w_->setGeometry(left, top, width, height);
  return {};
}

}  // namespace talvoro
