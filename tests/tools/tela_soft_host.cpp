// The capture host with the change-driven engine switched off, so that share sessions
// take the soft capture engines, as they do on a system without Composite, Damage or
// MIT-SHM. For tests only; the product has no such switch.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "capture/platform.h"
#include "capture/session.h"
#include "server/listener.h"

namespace {

class SoftOnly final : public talvoro::Platform {
 public:
  explicit SoftOnly(std::unique_ptr<talvoro::Platform> inner) : inner_(std::move(inner)) {}
  talvoro::Result<std::vector<talvoro::WindowId>> candidate_windows() override { return inner_->candidate_windows(); }
  bool is_candidate(talvoro::WindowId w) override { return inner_->is_candidate(w); }
  std::optional<talvoro::WindowFacts> window_facts(talvoro::WindowId w) override { return inner_->window_facts(w); }
  talvoro::Result<std::vector<talvoro::MonitorFacts>> monitors() override { return inner_->monitors(); }
  std::uint32_t own_process_id() override { return inner_->own_process_id(); }
  std::optional<talvoro::Rect> window_rect(talvoro::WindowId w) override { return inner_->window_rect(w); }
  std::optional<talvoro::Image> grab_window_content(talvoro::WindowId w) override {
    return inner_->grab_window_content(w);
  }
  std::optional<talvoro::Image> grab_screen(const talvoro::Rect& r) override { return inner_->grab_screen(r); }
  bool graphics_capture_available() override { return false; }
  talvoro::Result<std::unique_ptr<talvoro::CaptureControl>> start_graphics_capture(
      const talvoro::CaptureTarget& t, std::shared_ptr<talvoro::FrameChannel> f, talvoro::ReadySender r) override {
    return inner_->start_graphics_capture(t, std::move(f), std::move(r));
  }
  talvoro::Result<std::unique_ptr<talvoro::MonitorDuplication>> open_monitor_duplication(
      const talvoro::MonitorFacts& m) override {
    return inner_->open_monitor_duplication(m);
  }

 private:
  std::unique_ptr<talvoro::Platform> inner_;
};

}  // namespace

// Usage: tela_soft_host [port]   (default: the capture port)
int main(int argc, char** argv) {
  const auto port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : talvoro::capture_port;
  // Never freed: detached connection and session threads use the handlers until the
  // process is gone.
  static auto* handlers =
      talvoro::make_capture_handlers(std::make_shared<SoftOnly>(talvoro::make_native_platform())).release();
  std::printf("tela_soft_host: 127.0.0.1:%u\n", port);
  std::fflush(stdout);
  talvoro::run_listener(*handlers, port);
  return 1;
}
