#include "shell/window_dispatch.h"

#include <QWindow>
#include <nlohmann/json.hpp>

namespace talvoro {

std::string run_window_op(QWidget& w, WindowOp op) {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  const qreal scale = w.devicePixelRatioF();
  auto size = [scale](QSize s) {
    return "{\"width\":" + std::to_string(qRound(s.width() * scale)) +
           ",\"height\":" + std::to_string(qRound(s.height() * scale)) + "}";
  };
  auto position = [scale](QPoint p) {
    return "{\"x\":" + std::to_string(qRound(p.x() * scale)) + ",\"y\":" + std::to_string(qRound(p.y() * scale)) + "}";
  };
  switch (op) {
    case WindowOp::minimize:
      w.showMinimized();
      break;
    case WindowOp::close:
      // Queued: the close ends the program, and the call's reply goes out first.
      QMetaObject::invokeMethod(&w, &QWidget::close, Qt::QueuedConnection);
      break;
    case WindowOp::hide:
      w.hide();
      break;
    case WindowOp::show:
      w.show();
      break;
    case WindowOp::unminimize:
      w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
      break;
    case WindowOp::set_focus:
      w.raise();
      w.activateWindow();
      break;
    case WindowOp::start_dragging:
      if (QWindow* handle = w.windowHandle()) handle->startSystemMove();
      break;
    case WindowOp::internal_toggle_maximize:
      if (w.isMaximized())
        w.showNormal();
      else
        w.showMaximized();
      break;
    case WindowOp::is_maximized:
      return flag(w.isMaximized());
    case WindowOp::is_minimized:
      return flag(w.isMinimized());
    case WindowOp::is_visible:
      return flag(w.isVisible());
    case WindowOp::is_focused:
      return flag(w.isActiveWindow());
    case WindowOp::title:
      return nlohmann::json(w.windowTitle().toStdString()).dump();
    case WindowOp::scale_factor:
      return std::to_string(scale);
    case WindowOp::inner_size:
      return size(w.size());
    case WindowOp::outer_size:
      return size(w.frameGeometry().size());
    case WindowOp::outer_position:
      return position(w.frameGeometry().topLeft());
    case WindowOp::inner_position:
      return position(w.geometry().topLeft());
  }
  return "null";
}

}  // namespace talvoro
