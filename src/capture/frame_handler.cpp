#include "capture/frame_handler.h"

#include <algorithm>

namespace talvoro {

FrameHandler::FrameHandler(std::shared_ptr<FrameChannel> frames, EngineClock::time_point created)
    : FrameHandler(std::move(frames), VideoForm::Jpeg, created) {}

FrameHandler::FrameHandler(std::shared_ptr<FrameChannel> frames, VideoForm form, EngineClock::time_point created)
    : FrameHandler(std::move(frames), form, nullptr, created) {}

FrameHandler::FrameHandler(std::shared_ptr<FrameChannel> frames, VideoForm form, std::shared_ptr<SharePace> pace,
                           EngineClock::time_point created)
    : frames_(std::move(frames)),
      last_opened_(created - std::chrono::seconds(1)),
      form_(form),
      pace_(std::move(pace)) {}

EngineClock::duration FrameHandler::gate() const {
  if (!pace_) return frame_gate;
  return std::max<EngineClock::duration>(frame_gate, pace_->gate());
}

std::optional<FrameSlot> FrameHandler::open(EngineClock::time_point now) {
  if (now - last_opened_ < gate()) return std::nullopt;
  last_opened_ = now;
  return FrameSlot();
}

EngineClock::duration FrameHandler::until_open(EngineClock::time_point now) const {
  const auto open = last_opened_ + gate();
  return now >= open ? EngineClock::duration::zero() : open - now;
}

bool FrameHandler::offer(FrameSlot /*slot*/, const SourceImage& image) {
  if (!pace_) return send(image);
  // Judged before the send, so a dropped picture still counts for the comparison.
  const bool moving = change_.moving(image, last_opened_);
  const bool sent = send(image);
  if (sent) pace_->count(moving);
  return sent;
}

// Long enough for the session to take the JPEG, short enough that a share closed at once
// still ends promptly.
constexpr std::chrono::milliseconds key_follow_wait{200};

bool FrameHandler::send(const SourceImage& image) {
  if (form_ == VideoForm::I420) {
    // Where the JPEG path would drop its picture, this one is not even converted.
    if (!frames_->has_room()) return false;
    if (!i420_picture(image, video_bound, rgb_, picture_)) return false;
    // Handed over, not copied: the buffer is megabytes and the next picture sizes its own.
    return frames_->try_send(Picture{std::move(picture_), VideoForm::I420});
  }
  // A VP8 share's first picture is a JPEG too: a large key frame takes ten times as long to
  // make and to decode, and the page reads both forms.
  if (form_ == VideoForm::Vp8 && first_sent_) {
    // Where the JPEG path would drop its picture; the encoder's reference stays the
    // frame the page has.
    if (!frames_->has_room()) return false;
    if (!vp8_.encode(image, video_bound, last_opened_, rgb_, picture_)) return false;
    if (frames_->try_send(Picture{{picture_.begin(), picture_.end()}, VideoForm::Vp8})) return true;
    vp8_.force_key();
    return false;
  }
  if (!encoder_.encode(image, video_bound, video_quality, rgb_, picture_)) return false;
  if (!frames_->try_send(Picture{{picture_.begin(), picture_.end()}, VideoForm::Jpeg})) return false;
  if (form_ == VideoForm::Vp8 && !first_sent_) {
    // A still source may offer no other picture, and the JPEG is softer than the stream's
    // own: the key frame of this same picture follows once the session took the JPEG.
    if (vp8_.encode(image, video_bound, last_opened_, rgb_, picture_) &&
        !frames_->send_within(Picture{{picture_.begin(), picture_.end()}, VideoForm::Vp8}, key_follow_wait)) {
      vp8_.force_key();
    }
  }
  first_sent_ = true;
  return true;
}

}  // namespace talvoro
