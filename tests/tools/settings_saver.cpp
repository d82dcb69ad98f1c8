// Saves two different settings records in turn, for ever, so that a test can kill it
// at any moment and check what is left on disk. With --once: saves the first record
// once and exits 0, or prints the failure and exits 1.
#include <cstdio>
#include <cstring>

#include "lib/settings.h"

int main(int argc, char** argv) {
  const talvoro::Settings a{"http://127.0.0.1:8443/sala-a", "janela", std::string(3000, 'a')};
  const talvoro::Settings b{"https://sala-b.exemplo.org/", "minimizado", ""};
  if (argc > 1 && std::strcmp(argv[1], "--once") == 0) {
    auto saved = talvoro::write_settings_file(a);
    if (!saved) std::fprintf(stderr, "settings_saver: %s\n", saved.error().c_str());
    return saved ? 0 : 1;
  }
  for (unsigned i = 0;; ++i) (void)talvoro::write_settings_file(i % 2 ? b : a);
}
