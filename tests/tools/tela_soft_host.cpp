// The capture host with the change-driven engine switched off, so that share sessions
// take the soft capture engines, as they do on a system without Composite, Damage or
// MIT-SHM. For tests only; the product never sets the option.
#include <cstdio>
#include <cstdlib>

#include "capture/loopback_audio.h"
#include "capture/port.h"
#include "capture/session.h"
#include "host/request_handlers.h"
#include "server/listener.h"

// Usage: tela_soft_host [port]   (default: the capture port)
int main(int argc, char** argv) {
  const auto port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : talvoro::capture_port;
  // Never freed: detached connection and session threads use the handlers until the
  // process is gone.
  static auto* handlers = talvoro::make_capture_handlers(talvoro::make_capture_port({.change_driven_engine = false}),
                                                         talvoro::make_loopback_audio())
                              .release();
  std::printf("tela_soft_host: 127.0.0.1:%u\n", port);
  std::fflush(stdout);
  talvoro::run_listener(*handlers, talvoro::host_capture_access(), port);
  return 1;
}
