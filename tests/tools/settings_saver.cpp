// Saves two different settings records in turn, for ever, so that a test can kill it
// at any moment and check what is left on disk. With --once: saves the first record
// once and exits 0, or prints the failure and exits 1. With --show: prints the
// settings path and the server_url it loads, one per line; with --show-twice it then
// waits for a line on its input and prints both again. With --log TEXT: writes
// TEXT to the diagnostic log. With --autostart: waits for a line on its input (the
// test replaces the program meanwhile), then starts with the system in "janela" mode.
#include <cstdio>
#include <cstring>

#include "lib/autostart.h"
#include "lib/settings.h"
#include "server/log.h"

int main(int argc, char** argv) {
  const talvoro::Settings a{"http://127.0.0.1:8443/sala-a", "janela", std::string(3000, 'a')};
  const talvoro::Settings b{"https://sala-b.exemplo.org/", "minimizado", ""};
  if (argc > 1 && std::strcmp(argv[1], "--once") == 0) {
    auto saved = talvoro::write_settings_file(a);
    if (!saved) std::fprintf(stderr, "settings_saver: %s\n", saved.error().c_str());
    return saved ? 0 : 1;
  }
  const bool twice = argc > 1 && std::strcmp(argv[1], "--show-twice") == 0;
  if (twice || (argc > 1 && std::strcmp(argv[1], "--show") == 0)) {
    std::printf("%s\n%s\n", talvoro::settings_path().c_str(), talvoro::load_settings().server_url.c_str());
    if (!twice) return 0;
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) return 1;
    std::printf("%s\n%s\n", talvoro::settings_path().c_str(), talvoro::load_settings().server_url.c_str());
    return 0;
  }
  if (argc > 2 && std::strcmp(argv[1], "--log") == 0) {
    talvoro::log_line(argv[2]);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--autostart") == 0) {
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) return 1;
    talvoro::apply_autostart(a);
    return 0;
  }
  for (unsigned i = 0;; ++i) (void)talvoro::write_settings_file(i % 2 ? b : a);
}
