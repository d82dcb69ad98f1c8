#include "capture/frame_handler.h"

namespace talvoro {

FrameHandler::FrameHandler(std::shared_ptr<FrameChannel> frames, EngineClock::time_point created)
    : frames_(std::move(frames)), last_opened_(created - std::chrono::seconds(1)) {}

std::optional<FrameSlot> FrameHandler::open(EngineClock::time_point now) {
  if (now - last_opened_ < frame_gate) return std::nullopt;
  last_opened_ = now;
  return FrameSlot();
}

EngineClock::duration FrameHandler::until_open(EngineClock::time_point now) const {
  const auto open = last_opened_ + frame_gate;
  return now >= open ? EngineClock::duration::zero() : open - now;
}

bool FrameHandler::offer(FrameSlot /*slot*/, const SourceImage& image) {
  if (!encoder_.encode(image, video_bound, video_quality, rgb_, jpeg_)) return false;
  return frames_->try_send(Picture(jpeg_.begin(), jpeg_.end()));
}

}  // namespace talvoro
