// Loopback sound on PulseAudio (or PipeWire's pulse server).
#include "capture/loopback_audio.h"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "capture/pulse/sink_input_taps.h"
#include "os/thread_name.h"

namespace talvoro {
namespace {

constexpr auto report_wait = std::chrono::seconds(2);

class PulseLoopbackAudio final : public LoopbackAudio {
 public:
  bool start(AudioChoice choice, std::uint32_t process_id, Flag stop, std::shared_ptr<SampleQueue> queue) override {
    pulse::TapRequest request;
    if (choice == AudioChoice::WholeSystem) {
      // Everything but our own tree: the room page plays the other people's voices,
      // and sending them back into the call would give everyone an echo of themselves.
      request.root = static_cast<std::uint32_t>(getpid());
      request.exclude = true;
    } else {
      if (process_id == 0) return false;
      request.root = process_id;
    }
    request.stop = std::move(stop);
    request.queue = std::move(queue);
    auto [channel, sender] = ReadyChannel::make();
    try {
      std::thread([request = std::move(request), sender = std::move(sender)]() mutable {
        set_current_thread_name("talvoro-som");
        pulse::run_taps(request, std::move(sender));
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return channel->wait(report_wait);
  }
};

}  // namespace

std::unique_ptr<LoopbackAudio> make_loopback_audio() { return std::make_unique<PulseLoopbackAudio>(); }

}  // namespace talvoro
