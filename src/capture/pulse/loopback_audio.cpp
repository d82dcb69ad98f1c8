// Loopback sound on PulseAudio (or PipeWire's pulse server).
#include "capture/loopback_audio.h"

#include <unistd.h>

#include <utility>

#include "capture/pulse/sink_input_taps.h"

namespace talvoro {
namespace {

// Runs the Pulse taps on the calling thread: record() returns only once the stop flag is seen,
// polled about every 5 ms, or the taps fail.
class PulseLoopbackRecorder final : public LoopbackRecorder {
 public:
  void record(const LoopbackTarget& target, Flag stop, std::shared_ptr<SampleQueue> queue, ReadySender ready) override {
    pulse::TapRequest request;
    request.root = target.root;
    request.exclude = target.exclude;
    request.stop = std::move(stop);
    request.queue = std::move(queue);
    // Moved, not kept here, so the sender dies with run_taps if the first listing never completes.
    pulse::run_taps(request, std::move(ready));
  }
};

}  // namespace

std::unique_ptr<LoopbackAudio> make_loopback_audio() {
  // Picks the two-argument overload, so this does not recurse.
  return make_loopback_audio(std::make_shared<PulseLoopbackRecorder>(),
                             LoopbackPolicy{static_cast<std::uint32_t>(getpid())});
}

}  // namespace talvoro
