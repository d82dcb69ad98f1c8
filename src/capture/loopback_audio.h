#pragma once
// Loopback sound: what the system plays, recorded for a share. One body per system,
// picked by the build (pulse/ on Linux, win32/), made by make_loopback_audio.
#include <cstdint>
#include <memory>

#include "capture/channels.h"

namespace talvoro {

enum class AudioChoice {
  WholeSystem,  // everything the system plays
  ProcessTree,  // one process and its descendants
};

class LoopbackAudio {
 public:
  virtual ~LoopbackAudio() = default;
  // Records into `queue` (interleaved stereo floats, 48 kHz) on a thread of its own,
  // which ends once `stop` is set. Answers within 2 s: false when it did not start.
  // `process_id` is the tree's root for ProcessTree, 0 for WholeSystem.
  virtual bool start(AudioChoice choice, std::uint32_t process_id, Flag stop, std::shared_ptr<SampleQueue> queue) = 0;
};

// The body of this build's system.
std::unique_ptr<LoopbackAudio> make_loopback_audio();

// A body that never records: every share answers audio false. For systems whose
// body is still to come.
std::unique_ptr<LoopbackAudio> make_silent_loopback_audio();

}  // namespace talvoro
