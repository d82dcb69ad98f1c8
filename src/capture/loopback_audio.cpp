#include "capture/loopback_audio.h"

namespace talvoro {
namespace {

class Silence final : public LoopbackAudio {
 public:
  bool start(AudioChoice, std::uint32_t, Flag, std::shared_ptr<SampleQueue>) override { return false; }
};

}  // namespace

std::unique_ptr<LoopbackAudio> make_silent_loopback_audio() { return std::make_unique<Silence>(); }

}  // namespace talvoro
