#pragma once
// Loopback sound: what the system plays, recorded for a share. The policy is the
// core's: the recording thread, the 2 s answer, and leaving our own process tree out
// of a whole-system share. Each system's port (pulse/ on Linux, win32/) only records,
// blocking, through a LoopbackRecorder.
#include <chrono>
#include <cstdint>
#include <memory>

#include "capture/channels.h"

namespace talvoro {

enum class AudioChoice {
  WholeSystem,  // everything the system plays, except our own process tree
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

// What a port records: one process tree, or everything but one process tree.
struct LoopbackTarget {
  std::uint32_t root = 0;
  bool exclude = false;
  bool operator==(const LoopbackTarget&) const = default;
};

// A system's way to record. `record` blocks on the calling thread until `stop` is set
// or recording fails, sends `ready` once samples flow, and drops it unsent on a failure
// before that (the waiting start hears it at once).
class LoopbackRecorder {
 public:
  virtual ~LoopbackRecorder() = default;
  virtual void record(const LoopbackTarget& target, Flag stop, std::shared_ptr<SampleQueue> queue,
                      ReadySender ready) = 0;
};

struct LoopbackPolicy {
  // The tree a whole-system share leaves out: ours, whose room page plays the call's voices.
  std::uint32_t own_process_id = 0;
  std::chrono::milliseconds answer_wait = std::chrono::seconds(2);
};

// The core's policy over `recorder`.
std::unique_ptr<LoopbackAudio> make_loopback_audio(std::shared_ptr<LoopbackRecorder> recorder, LoopbackPolicy policy);

// The policy over this build's port (pulse/ or win32/), for this process.
std::unique_ptr<LoopbackAudio> make_loopback_audio();

// A body that never records: every share answers audio false. For systems whose
// body is still to come.
std::unique_ptr<LoopbackAudio> make_silent_loopback_audio();

}  // namespace talvoro
