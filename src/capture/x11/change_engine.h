#pragma once
// The change-driven engine that stands where Windows has its graphics-capture engine.
#include "capture/frame_handler.h"
#include "capture/port.h"

namespace talvoro::x11 {

EngineStart start_change_capture(const CaptureTarget& target, FrameHandler frames, ReadySender ready);

}  // namespace talvoro::x11
