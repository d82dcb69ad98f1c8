#pragma once
// The one way an engine's images reach the session: the 16 ms gate, the encode, and
// the hand-over to the frame channel. Engines of every kind and every port get a
// FrameHandler from the session and can offer an image only through a slot of its
// gate, so no engine can send faster than the gate lets it.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "capture/channels.h"
#include "capture/encode.h"
#include "capture/pace.h"
#include "capture/vp8_encode.h"
#include "server/request.h"

namespace talvoro {

using EngineClock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds frame_gate{16};

class FrameHandler;

// Leave to offer one image, given by an open gate; used once.
class FrameSlot {
 public:
  FrameSlot(FrameSlot&&) noexcept = default;
  FrameSlot& operator=(FrameSlot&&) noexcept = default;

 private:
  friend class FrameHandler;
  FrameSlot() = default;
};

// Owns the encoder and the RGB and picture buffers for the engine's whole run, so the
// steady state allocates only the copy that goes into the channel. Used by one
// thread at a time (the engine's).
class FrameHandler {
 public:
  explicit FrameHandler(std::shared_ptr<FrameChannel> frames, EngineClock::time_point created = EngineClock::now());
  // `form` as the session sends it: VideoForm::Vp8 only where vp8_supported(),
  // VideoForm::I420 only where i420_supported().
  FrameHandler(std::shared_ptr<FrameChannel> frames, VideoForm form,
               EngineClock::time_point created = EngineClock::now());
  // With a pace: the gate's interval is the pace's, and each picture made is counted there,
  // moving or not.
  FrameHandler(std::shared_ptr<FrameChannel> frames, VideoForm form, std::shared_ptr<SharePace> pace,
               EngineClock::time_point created = EngineClock::now());
  FrameHandler(FrameHandler&&) noexcept = default;
  FrameHandler& operator=(FrameHandler&&) noexcept = default;

  // The gate: a slot when at least 16 ms (or the pace's longer interval) passed since
  // the last slot it gave (the first is always given); giving one restarts the gate.
  std::optional<FrameSlot> open(EngineClock::time_point now);
  // How long until the gate would give a slot (zero when it would now).
  EngineClock::duration until_open(EngineClock::time_point now) const;
  // Encodes (bound 1920; JPEG at quality 72, a VP8 frame timed at the slot's opening,
  // or the raw I420 form; the VP8 form's first picture is a JPEG all the same) and offers
  // without waiting; a JPEG that finds the channel full is dropped. A VP8 frame is never
  // dropped, since later frames build on it: with the channel full the picture is not
  // encoded at all, and a raw one not converted. False when no picture was made or it
  // was dropped.
  bool offer(FrameSlot slot, const SourceImage& image);

 private:
  EngineClock::duration gate() const;
  bool send(const SourceImage& image);

  std::shared_ptr<FrameChannel> frames_;
  EngineClock::time_point last_opened_;
  VideoForm form_ = VideoForm::Jpeg;
  bool first_sent_ = false;
  std::shared_ptr<SharePace> pace_;
  ChangeSampler change_;
  JpegEncoder encoder_;
  Vp8Encoder vp8_;
  std::vector<std::uint8_t> rgb_;
  std::vector<std::uint8_t> picture_;
};

}  // namespace talvoro
