#pragma once
// What both kinds of video engine share: the 16 ms gate and the hand-over of pictures
// (FrameHandler), and the soft capture engines, which run on the thread
// "talvoro-tela-soft" over the platform's window grab and monitor duplication.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "capture/channels.h"
#include "capture/platform.h"
#include "lib/result.h"

namespace talvoro {

using EngineClock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds frame_gate{16};
inline constexpr std::chrono::milliseconds soft_grab_pause{16};
inline constexpr std::chrono::milliseconds soft_retry_pause{33};
inline constexpr std::chrono::milliseconds soft_monitor_wait{33};

// Turns accepted frames into pictures on the frame channel. Owns the RGB and JPEG
// buffers for the engine's whole run, so the steady state allocates only the copy
// that goes into the channel. Used by one thread at a time.
class FrameHandler {
 public:
  explicit FrameHandler(std::shared_ptr<FrameChannel> frames, EngineClock::time_point created = EngineClock::now());
  // A frame at `now` is accepted when at least 16 ms passed since the last accepted
  // one; accepting it restarts the gate. The first frame is always accepted.
  bool accept(EngineClock::time_point now);
  // How long until a frame would be accepted (zero when it would be now).
  EngineClock::duration until_open(EngineClock::time_point now) const;
  // Encodes (bound 1920, quality 72) and offers without waiting; a picture that
  // finds the channel full is dropped. False when no picture was made or it was dropped.
  bool offer(const SourceImage& image, bool swap_red_blue);

 private:
  std::shared_ptr<FrameChannel> frames_;
  EngineClock::time_point last_accepted_;
  std::vector<std::uint8_t> rgb_;
  std::vector<std::uint8_t> jpeg_;
};

struct SoftCaptureRequest {
  std::shared_ptr<FrameChannel> frames;
  ReadySender ready;
  std::string kind;
  std::string id;  // not yet parsed
  Flag stop;       // the session's: ends the engine
  Flag soft_done;  // set when the thread ends
};

// Body of "talvoro-tela-soft": the monitor engine for kind "monitor", the window
// engine for any other kind. Logs a failure as "tela soft: {}" and always sets the
// soft-done flag at its end.
void run_soft_capture(Platform& platform, SoftCaptureRequest request);

// The engines themselves; they return when the stop flag is set or they fail.
Status soft_window_engine(Platform& platform, SoftCaptureRequest& request);
Status soft_monitor_engine(Platform& platform, SoftCaptureRequest& request);

}  // namespace talvoro
