#include "capture/engines.h"

#include <thread>

#include "capture/encode.h"
#include "capture/sources.h"
#include "capture/thumbnails.h"
#include "server/log.h"

namespace talvoro {

FrameHandler::FrameHandler(std::shared_ptr<FrameChannel> frames, EngineClock::time_point created)
    : frames_(std::move(frames)), last_accepted_(created - std::chrono::seconds(1)) {}

bool FrameHandler::accept(EngineClock::time_point now) {
  if (now - last_accepted_ < frame_gate) return false;
  last_accepted_ = now;
  return true;
}

EngineClock::duration FrameHandler::until_open(EngineClock::time_point now) const {
  const auto open = last_accepted_ + frame_gate;
  return now >= open ? EngineClock::duration::zero() : open - now;
}

bool FrameHandler::offer(const SourceImage& image, bool swap_red_blue) {
  if (!encode_picture(image, video_bound, swap_red_blue, video_quality, rgb_, jpeg_)) return false;
  return frames_->try_send(Picture(jpeg_.begin(), jpeg_.end()));
}

Status soft_window_engine(Platform& platform, SoftCaptureRequest& request) {
  const auto number = parse_decimal_id(request.id);
  if (!number) return fail("janela invalida");
  request.ready.send();
  log_line("tela soft=gdi (sem caixa amarela)");
  // The window engine paces itself by sleeping, not by the gate: one grab, one
  // encode and a 16 ms pause per pass.
  FrameHandler handler(request.frames);
  while (!request.stop->load()) {
    std::optional<Image> image = window_image_grab(platform, *number);
    if (!image) {
      // A closed window keeps failing here until the session stops the engine.
      std::this_thread::sleep_for(soft_retry_pause);
      continue;
    }
    handler.offer(image->view(), true);
    std::this_thread::sleep_for(soft_grab_pause);
  }
  return {};
}

Status soft_monitor_engine(Platform& platform, SoftCaptureRequest& request) {
  const auto number = parse_decimal_id(request.id);
  if (!number) return fail("monitor invalido");
  auto monitor = find_monitor(platform, *number);
  if (!monitor) return fail(monitor.error());
  auto duplication = platform.open_monitor_duplication(monitor.value());
  if (!duplication) {
    monitor = find_monitor(platform, *number);
    if (!monitor) return fail(monitor.error());
    duplication = platform.open_monitor_duplication(monitor.value());
    if (!duplication) return fail(duplication.error());
  }
  MonitorDuplication& source = *duplication.value();
  request.ready.send();
  log_line("tela soft=dxgi (sem caixa amarela)");
  FrameHandler handler(request.frames);
  while (!request.stop->load()) {
    auto changed = source.wait_change(soft_monitor_wait);
    if (!changed) return fail(changed.error());
    if (!changed.value()) continue;
    const auto now = EngineClock::now();
    if (!handler.accept(now)) {
      // The change stays pending and is read once the gate opens, so the last
      // change of a burst is never lost.
      std::this_thread::sleep_for(handler.until_open(now));
      continue;
    }
    if (auto image = source.read()) handler.offer(*image, source.swap_red_blue());
  }
  return {};
}

void run_soft_capture(Platform& platform, SoftCaptureRequest request) {
  // An exception (a huge grab that finds no memory) must end only this engine, not
  // the process through std::terminate; it is logged like any other failure.
  Status status;
  try {
    status = request.kind == "monitor" ? soft_monitor_engine(platform, request) : soft_window_engine(platform, request);
  } catch (const std::exception& e) {
    status = fail(e.what());
  } catch (...) {
    status = fail("erro desconhecido");
  }
  if (!status) log_line("tela soft: " + status.error());
  // Drop the ready end before the done flag, so a waiting session is woken first.
  request.ready = ReadySender();
  request.soft_done->store(true);
}

}  // namespace talvoro
