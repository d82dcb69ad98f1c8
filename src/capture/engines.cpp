#include "capture/engines.h"

#include <system_error>
#include <thread>

#include "capture/grabs.h"
#include "capture/sources.h"
#include "os/thread_name.h"
#include "server/log.h"

namespace talvoro {
namespace {

// What one soft engine run works with, moved into its thread.
struct SoftRun {
  CapturePort port;
  ShareRequest request;
  FrameHandler frames;
  ReadySender ready;
  Flag stop;
  Flag done;
};

Status soft_window_engine(SoftRun& run) {
  if (!run.request.id) return fail("janela invalida");
  const WindowId window = *run.request.id;
  run.ready.send();
  log_line("tela soft=gdi (sem caixa amarela)");
  // One grab, one encode and a 16 ms pause per pass: the pause keeps the gate open
  // at every pass, so the engine's pace is the grab's.
  while (!run.stop->load()) {
    std::optional<Image> image = window_image_grab(*run.port.sources, window);
    if (!image) {
      // A closed window keeps failing here until the session stops the engine.
      std::this_thread::sleep_for(soft_retry_pause);
      continue;
    }
    if (auto slot = run.frames.open(EngineClock::now())) run.frames.offer(std::move(*slot), image->view());
    std::this_thread::sleep_for(soft_grab_pause);
  }
  return {};
}

Status soft_monitor_engine(SoftRun& run) {
  if (!run.request.id) return fail("monitor invalido");
  Sources& sources = *run.port.sources;
  auto monitor = find_monitor(sources, *run.request.id);
  if (!monitor) return fail(monitor.error());
  auto duplication = run.port.video->open_monitor_duplication(monitor.value());
  if (!duplication) {
    monitor = find_monitor(sources, *run.request.id);
    if (!monitor) return fail(monitor.error());
    duplication = run.port.video->open_monitor_duplication(monitor.value());
    if (!duplication) return fail("Windows API error: " + duplication.error());
  }
  MonitorDuplication& source = *duplication.value();
  run.ready.send();
  log_line("tela soft=dxgi (sem caixa amarela)");
  while (!run.stop->load()) {
    auto changed = source.wait_change(soft_monitor_wait);
    if (!changed) return fail("Windows API error: " + changed.error());
    if (!changed.value()) continue;
    const auto now = EngineClock::now();
    auto slot = run.frames.open(now);
    if (!slot) {
      // The change stays pending and is read once the gate opens, so the last
      // change of a burst is never lost.
      std::this_thread::sleep_for(run.frames.until_open(now));
      continue;
    }
    if (auto image = source.read()) run.frames.offer(std::move(*slot), *image);
  }
  return {};
}

// Body of "talvoro-tela-soft".
void run_soft_capture(SoftRun run) {
  // An exception (a huge grab that finds no memory) must end only this engine, not
  // the process through std::terminate; it is logged like any other failure.
  Status status;
  try {
    status = run.request.kind == SourceKind::Monitor ? soft_monitor_engine(run) : soft_window_engine(run);
  } catch (const std::exception& e) {
    status = fail(e.what());
  } catch (...) {
    status = fail("erro desconhecido");
  }
  if (!status) log_line("tela soft: " + status.error());
  // Drop the ready end before the done flag, so a waiting session is woken first.
  run.ready = ReadySender();
  run.done->store(true);
}

class SoftControl final : public CaptureControl {
 public:
  SoftControl(Flag stop, Flag done) : stop_(std::move(stop)), done_(std::move(done)) {}
  bool finished() override { return done_->load(); }
  // The thread is never joined: it sees the stop flag within one pass (at most a
  // grab and 33 ms) and offers nothing the session still takes.
  void stop() override {
    stop_->exchange(true);
    done_->exchange(true);
  }

 private:
  Flag stop_;
  Flag done_;
};

}  // namespace

Result<std::unique_ptr<CaptureControl>> start_soft_capture(CapturePort port, const ShareRequest& request,
                                                           FrameHandler frames, ReadySender ready, Flag stop) {
  Flag done = make_flag();
  try {
    // Ends once `stop` is set, or at once when the engine fails; never joined.
    std::thread([run = SoftRun{std::move(port), request, std::move(frames), std::move(ready), stop, done}]() mutable {
      set_current_thread_name("talvoro-tela-soft");
      run_soft_capture(std::move(run));
    }).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return std::unique_ptr<CaptureControl>(std::make_unique<SoftControl>(std::move(stop), std::move(done)));
}

}  // namespace talvoro
