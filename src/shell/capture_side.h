#pragma once
#include <string>

namespace talvoro {

// What the shell page needs to use the capture server: the key made for this run (never
// written anywhere, never given to the room page) and whether the port is ours.
struct CaptureSide {
  std::string key;
  bool listening = false;
};

// Starts the capture server on the detached thread "talvoro-tela". When the port is
// taken or the thread cannot start, the shell runs on without a server of its own and
// `listening` says so: the shell page then refuses every share.
CaptureSide start_capture_side() noexcept;

}  // namespace talvoro
