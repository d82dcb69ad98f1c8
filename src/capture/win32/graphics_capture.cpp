// Placeholder until the Windows.Graphics.Capture body lands: never offered.
#include "capture/win32/graphics_capture.h"

namespace talvoro::win32 {

bool graphics_capture_supported() { return false; }

EngineStart start_graphics_capture(const CaptureTarget&, FrameHandler, ReadySender) {
  return EngineStart{nullptr, false, "Windows.Graphics.Capture is not built yet"};
}

}  // namespace talvoro::win32
