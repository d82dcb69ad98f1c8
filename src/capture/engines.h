#pragma once
// The soft capture engines, for systems where the change-driven engine is not used:
// the window engine over the window image grab, and the monitor engine over the
// port's monitor duplication. Both run on the thread "talvoro-tela-soft" and are
// held by the session through the same CaptureControl as the change-driven engine.
#include <chrono>
#include <memory>

#include "capture/channels.h"
#include "capture/frame_handler.h"
#include "capture/port.h"
#include "lib/result.h"
#include "server/request.h"

namespace talvoro {

inline constexpr std::chrono::milliseconds soft_grab_pause{16};
inline constexpr std::chrono::milliseconds soft_retry_pause{33};
inline constexpr std::chrono::milliseconds soft_monitor_wait{33};

// Starts the soft engine for the request: the monitor engine for a monitor, the
// window engine otherwise. The engine checks the id itself: a refused id, like any
// failure before its ready signal, ends its thread without one, logged as
// "tela soft: {}". `stop` is the session's; setting it ends the engine. Fails only
// when no thread can be had (the system's text).
Result<std::unique_ptr<CaptureControl>> start_soft_capture(CapturePort port, const ShareRequest& request,
                                                           FrameHandler frames, ReadySender ready, Flag stop);

}  // namespace talvoro
