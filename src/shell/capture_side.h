#pragma once

namespace talvoro {

// Starts the capture server on the detached thread "talvoro-tela". When the port is
// taken or the thread cannot start, the shell runs on without a server of its own.
void start_capture_side() noexcept;

}  // namespace talvoro
