// The Wayland port's factory: sources from the portal's offer, the portal engine, and
// the kept choices in their file beside the settings.
#include "capture/wayland/port.h"

#include <cstdlib>
#include <cstring>

#include "capture/wayland/portal.h"
#include "capture/wayland/restore_tokens.h"
#include "capture/wayland/share.h"
#include "capture/wayland/sources.h"
#include "lib/data_dir.h"

namespace talvoro::wayland {
namespace {

constexpr char restore_file[] = "screencast-restore.json";

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (!display || !*display) return false;
  // A compositor nested in an X11 session names a display too.
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return !type || std::strcmp(type, "x11") != 0;
}

class PortalEngines final : public VideoEngines {
 public:
  PortalEngines(CaptureOptions options, std::shared_ptr<RestoreTokens> tokens, std::shared_ptr<LastPictures> pictures)
      : options_(options), tokens_(std::move(tokens)), pictures_(std::move(pictures)) {}

  bool graphics_capture_available() override { return options_.change_driven_engine; }

  EngineStart start_graphics_capture(const CaptureTarget& target, FrameHandler frames, ReadySender ready) override {
    const bool window = target.kind == CaptureTarget::Kind::Window;
    const std::uint64_t source = window ? target.window : target.monitor.handle;
    return start_portal_capture(window ? source_window : source_monitor, source == restored_source, std::move(frames),
                                std::move(ready), tokens_, pictures_);
  }

  Result<std::unique_ptr<MonitorDuplication>> open_monitor_duplication(const MonitorFacts&) override {
    // The portal is the only way to the screen's pixels.
    return fail("sem captura de tela fora do portal no Wayland");
  }

 private:
  CaptureOptions options_;
  std::shared_ptr<RestoreTokens> tokens_;
  std::shared_ptr<LastPictures> pictures_;
};

}  // namespace
}  // namespace talvoro::wayland

namespace talvoro {

std::optional<CapturePort> make_wayland_capture_port(const CaptureOptions& options) {
  if (!wayland::wayland_session()) return std::nullopt;
  const auto dir = data_dir();
  auto tokens = std::make_shared<wayland::RestoreTokens>(dir ? *dir / wayland::restore_file
                                                             : std::filesystem::path(wayland::restore_file));
  auto pictures = std::make_shared<wayland::LastPictures>();
  return CapturePort{wayland::make_sources(wayland::query_portal, tokens, pictures),
                     std::make_shared<wayland::PortalEngines>(options, tokens, pictures)};
}

}  // namespace talvoro
