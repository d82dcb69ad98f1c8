// The Win32 port's factory: the sources and the video engines (Windows.Graphics.Capture
// where this Windows has it, DXGI desktop duplication for the soft monitor engine).
#include "capture/port.h"

#include "capture/win32/desktop_duplication.h"
#include "capture/win32/graphics_capture.h"
#include "capture/win32/sources.h"

namespace talvoro::win32 {
namespace {

class Win32Engines final : public VideoEngines {
 public:
  explicit Win32Engines(CaptureOptions options) : options_(options) {}

  bool graphics_capture_available() override { return options_.change_driven_engine && graphics_capture_supported(); }

  EngineStart start_graphics_capture(const CaptureTarget& target, FrameHandler frames, ReadySender ready) override {
    return win32::start_graphics_capture(target, std::move(frames), std::move(ready));
  }

  Result<std::unique_ptr<MonitorDuplication>> open_monitor_duplication(const MonitorFacts& monitor) override {
    return open_desktop_duplication(monitor);
  }

 private:
  CaptureOptions options_;
};

}  // namespace
}  // namespace talvoro::win32

namespace talvoro {

CapturePort make_capture_port(const CaptureOptions& options) {
  return CapturePort{win32::make_sources(), std::make_shared<win32::Win32Engines>(options)};
}

}  // namespace talvoro
