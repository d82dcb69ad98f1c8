#pragma once
// The change-driven engine on Windows.Graphics.Capture, reached through our own
// declarations of the WinRT interfaces it uses.
#include "capture/port.h"

namespace talvoro::win32 {

// True when this Windows offers Windows.Graphics.Capture (asked through ApiInformation).
bool graphics_capture_supported();

// Starts the engine for a window or a monitor; returns once it runs or failed to start.
EngineStart start_graphics_capture(const CaptureTarget& target, FrameHandler frames, ReadySender ready);

}  // namespace talvoro::win32
