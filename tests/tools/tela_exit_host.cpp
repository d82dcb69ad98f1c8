// The capture host that ends normally (exit code 0) when its standard input ends, so
// that a leak checker sees the process's end. For churn tests under sanitizers.
#include <cstdio>

#include "host/request_handlers.h"
#include "server/listener.h"

int main() {
  // Never freed: detached connection and session threads use the handlers until the
  // process is gone, also while static objects are destroyed at exit.
  static auto* handlers = talvoro::make_request_handlers().release();
  (void)talvoro::start_capture_server(*handlers, talvoro::host_capture_access());
  std::printf("tela_exit_host: 127.0.0.1:%u\n", talvoro::capture_port);
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;
}
