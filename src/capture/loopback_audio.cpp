#include "capture/loopback_audio.h"

#include <system_error>
#include <thread>
#include <utility>

#include "os/thread_name.h"

namespace talvoro {
namespace {

class PolicyLoopbackAudio final : public LoopbackAudio {
 public:
  PolicyLoopbackAudio(std::shared_ptr<LoopbackRecorder> recorder, LoopbackPolicy policy)
      : recorder_(std::move(recorder)), policy_(policy) {}

  bool start(AudioChoice choice, std::uint32_t process_id, Flag stop, std::shared_ptr<SampleQueue> queue) override {
    LoopbackTarget target;
    if (choice == AudioChoice::WholeSystem) {
      // Sending the room page's voices back into the call would give everyone an echo.
      target = {policy_.own_process_id, true};
    } else {
      if (process_id == 0) return false;
      target = {process_id, false};
    }
    auto [channel, sender] = ReadyChannel::make();
    try {
      // Never joined: it ends on the stop flag or on a failure, and keeps the port alive
      // until then.
      std::thread([recorder = recorder_, target, stop = std::move(stop), queue = std::move(queue),
                   sender = std::move(sender)]() mutable {
        set_current_thread_name("talvoro-som");
        try {
          recorder->record(target, std::move(stop), std::move(queue), std::move(sender));
        } catch (...) {
          // The unsent ready signal, dropped with the call, already tells the waiting start.
        }
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return channel->wait(policy_.answer_wait);
  }

 private:
  std::shared_ptr<LoopbackRecorder> recorder_;
  LoopbackPolicy policy_;
};

class Silence final : public LoopbackAudio {
 public:
  bool start(AudioChoice, std::uint32_t, Flag, std::shared_ptr<SampleQueue>) override { return false; }
};

}  // namespace

std::unique_ptr<LoopbackAudio> make_loopback_audio(std::shared_ptr<LoopbackRecorder> recorder, LoopbackPolicy policy) {
  return std::make_unique<PolicyLoopbackAudio>(std::move(recorder), policy);
}

std::unique_ptr<LoopbackAudio> make_silent_loopback_audio() { return std::make_unique<Silence>(); }

}  // namespace talvoro
