// No loopback sound on Windows yet: the WASAPI body comes here.
#include "capture/loopback_audio.h"

namespace talvoro {

std::unique_ptr<LoopbackAudio> make_loopback_audio() { return make_silent_loopback_audio(); }

}  // namespace talvoro
