// Development host: the capture listener alone, in the foreground, for integration
// tests and benchmarks until the shell exists. Not the product.
#include <cstdio>
#include <cstring>

#include "host/request_handlers.h"
#include "lib/settings.h"
#include "os/thread_name.h"
#include "server/listener.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::puts("talvoro-tela-host: serves ws://127.0.0.1:18772/ for the origin of server_url in talvoro.json");
      return 0;
    }
  }
  auto settings = talvoro::load_settings();
  std::printf("talvoro-tela-host: 127.0.0.1:%u, origem aceita de %s\n", talvoro::capture_port,
              settings.server_url.c_str());
  std::fflush(stdout);
  // Never freed: detached connection and session threads use the handlers until the
  // process is gone, also while static objects are destroyed at exit.
  static auto* handlers = talvoro::make_request_handlers().release();
  talvoro::set_current_thread_name("talvoro-tela");
  talvoro::run_listener(*handlers, talvoro::host_capture_access());
  // Binding failed (already logged): say so and exit non-zero.
  std::fprintf(stderr, "talvoro-tela-host: porta %u ocupada\n", talvoro::capture_port);
  return 1;
}
