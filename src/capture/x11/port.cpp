// The X11 port's factory: the extensions asked once, the Composite redirection, the
// sources and the video engines.
#include <memory>

#include "capture/port.h"
#include "capture/x11/change_engine.h"
#include "capture/x11/display.h"
#include "capture/x11/error_trap.h"
#include "capture/x11/monitor_capture.h"
#include "capture/x11/sources.h"

namespace talvoro::x11 {
namespace {

Extensions open_extensions() {
  Extensions extensions;
  // Kept open for the life of the process: the redirection below lasts as long as
  // this connection.
  Display* keeper = open_display();
  if (!keeper) return extensions;
  int a = 0;
  int b = 0;
  extensions.composite = XCompositeQueryExtension(keeper, &a, &b) != 0;
  extensions.damage = XDamageQueryExtension(keeper, &a, &b) != 0;
  extensions.shm = XShmQueryExtension(keeper) != 0;
  if (extensions.composite) {
    // Every top-level window keeps its own content off screen from now on, so a
    // covered window can still be grabbed.
    ErrorTrap trap(keeper);
    XCompositeRedirectSubwindows(keeper, DefaultRootWindow(keeper), CompositeRedirectAutomatic);
    if (trap.failed()) extensions.composite = false;
  }
  return extensions;
}

class X11Engines final : public VideoEngines {
 public:
  X11Engines(Extensions extensions, CaptureOptions options) : extensions_(extensions), options_(options) {}

  bool graphics_capture_available() override {
    return options_.change_driven_engine && extensions_.composite && extensions_.damage && extensions_.shm;
  }

  EngineStart start_graphics_capture(const CaptureTarget& target, FrameHandler frames, ReadySender ready) override {
    return start_change_capture(target, std::move(frames), std::move(ready));
  }

  Result<std::unique_ptr<MonitorDuplication>> open_monitor_duplication(const MonitorFacts& monitor) override {
    return open_damage_duplication(monitor);
  }

 private:
  Extensions extensions_;
  CaptureOptions options_;
};

}  // namespace
}  // namespace talvoro::x11

namespace talvoro {

CapturePort make_capture_port(const CaptureOptions& options) {
  x11::init_xlib();
  const x11::Extensions extensions = x11::open_extensions();
  return CapturePort{x11::make_sources(extensions), std::make_shared<x11::X11Engines>(extensions, options)};
}

}  // namespace talvoro
