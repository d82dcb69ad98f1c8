#pragma once
// The window operations a shell page may call through the bridge ("plugin:window|<name>"): the
// one list the bridge's permission check reads and the shell dispatches on. A new entry needs a
// case in the shell's dispatch, or the build fails.
#include <array>
#include <optional>
#include <string_view>

namespace talvoro {

enum class WindowOp {
  minimize,
  close,
  hide,
  show,
  unminimize,
  set_focus,
  start_dragging,
  internal_toggle_maximize,
  is_maximized,
  is_minimized,
  is_visible,
  is_focused,
  title,
  scale_factor,
  inner_size,
  outer_size,
  outer_position,
  inner_position,
};

struct WindowOpName {
  std::string_view name;
  WindowOp op;
};

// Nothing here changes a window's size, position, frame or stacking: pages may not.
inline constexpr std::array window_ops = {
    WindowOpName{"minimize", WindowOp::minimize},
    WindowOpName{"close", WindowOp::close},
    WindowOpName{"hide", WindowOp::hide},
    WindowOpName{"show", WindowOp::show},
    WindowOpName{"unminimize", WindowOp::unminimize},
    WindowOpName{"set_focus", WindowOp::set_focus},
    WindowOpName{"start_dragging", WindowOp::start_dragging},
    WindowOpName{"internal_toggle_maximize", WindowOp::internal_toggle_maximize},
    WindowOpName{"is_maximized", WindowOp::is_maximized},
    WindowOpName{"is_minimized", WindowOp::is_minimized},
    WindowOpName{"is_visible", WindowOp::is_visible},
    WindowOpName{"is_focused", WindowOp::is_focused},
    WindowOpName{"title", WindowOp::title},
    WindowOpName{"scale_factor", WindowOp::scale_factor},
    WindowOpName{"inner_size", WindowOp::inner_size},
    WindowOpName{"outer_size", WindowOp::outer_size},
    WindowOpName{"outer_position", WindowOp::outer_position},
    WindowOpName{"inner_position", WindowOp::inner_position},
};

constexpr std::optional<WindowOp> window_op_named(std::string_view name) {
  for (const auto& entry : window_ops)
    if (entry.name == name) return entry.op;
  return std::nullopt;
}

}  // namespace talvoro
