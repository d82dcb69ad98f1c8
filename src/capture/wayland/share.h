#pragma once
// A share on Wayland: the portal's screen-cast session, the PipeWire stream it hands
// over, and our thread that takes the newest picture through the gate.
#include <cstdint>
#include <memory>

#include "capture/frame_handler.h"
#include "capture/port.h"
#include "capture/wayland/restore_tokens.h"
#include "capture/wayland/sources.h"

namespace talvoro::wayland {

// `restore`: start from the kind's kept choice (the system asks when there is none or
// it no longer holds). Returns once the stream is connected, or with the refusal's text
// (the person cancelled, the system refused), which can take as long as the system's
// chooser stays open.
EngineStart start_portal_capture(SourceType type, bool restore, FrameHandler frames, ReadySender ready,
                                 std::shared_ptr<RestoreTokens> tokens, std::shared_ptr<LastPictures> pictures);

}  // namespace talvoro::wayland
