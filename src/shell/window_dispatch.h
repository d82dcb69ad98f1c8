#pragma once
// The window operations of window_ops.h carried out on the Qt window.
#include <QWidget>
#include <string>

#include "shell/window_ops.h"

namespace talvoro {

// Runs one operation on the window; the result is the JSON value the page receives (null for
// the actions, the answer for the queries).
std::string run_window_op(QWidget& window, WindowOp op);

}  // namespace talvoro
