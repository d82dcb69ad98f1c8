#pragma once
// The recording thread on PulseAudio's client library (PipeWire's pulse server speaks
// the same protocol): one monitor stream per chosen sink input, summed on the system
// clock into the share's sample queue.
#include <cstdint>
#include <memory>

#include "capture/channels.h"

namespace talvoro::pulse {

struct TapRequest {
  // Chooses the sink inputs: those of `root`'s process tree, or (`exclude` true)
  // every one outside it.
  std::uint32_t root = 0;
  bool exclude = false;
  Flag stop;
  std::shared_ptr<SampleQueue> queue;
};

// Runs on the calling thread until `stop` is set or the server fails. Sends on
// `ready` once recording; drops it unsent when it could not start.
void run_taps(const TapRequest& request, ReadySender ready);

}  // namespace talvoro::pulse
