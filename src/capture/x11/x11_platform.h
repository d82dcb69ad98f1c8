#pragma once
// The X11 port's pieces that its engines share with the sources.
#include <cstdint>
#include <memory>
#include <optional>

#include "capture/port.h"
#include "capture/x11/x11_common.h"

namespace talvoro::x11 {

// The window's outer rectangle (frame included) in root coordinates.
std::optional<Rect> outer_rect(Display* dpy, ::Window w);

// The rectangle of the monitor with this display number (its 1-based position in
// the RandR list) as it is now; nullopt when there is no such monitor any more.
std::optional<Rect> monitor_rect(Display* dpy, std::uint64_t number);

// The change-driven engine and the soft monitor engine's source (x11_engine.cpp).
EngineStart start_change_capture(const CaptureTarget& target, FrameHandler frames, ReadySender ready);
Result<std::unique_ptr<MonitorDuplication>> open_damage_duplication(const MonitorFacts& monitor);

}  // namespace talvoro::x11
