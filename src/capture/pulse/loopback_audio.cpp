// No loopback sound on Linux yet: the PulseAudio body comes here.
#include "capture/loopback_audio.h"

namespace talvoro {

std::unique_ptr<LoopbackAudio> make_loopback_audio() { return make_silent_loopback_audio(); }

}  // namespace talvoro
