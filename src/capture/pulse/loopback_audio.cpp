// No loopback sound on Linux yet (the PulseAudio body comes here): every share
// answers audio false.
#include "capture/loopback_audio.h"

namespace talvoro {
namespace {

class NoSound final : public LoopbackAudio {
 public:
  bool start(AudioChoice, std::uint32_t, Flag, std::shared_ptr<SampleQueue>) override { return false; }
};

}  // namespace

std::unique_ptr<LoopbackAudio> make_loopback_audio() { return std::make_unique<NoSound>(); }

}  // namespace talvoro
