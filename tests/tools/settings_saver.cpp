// Saves two different settings records in turn, for ever, so that a test can kill it
// at any moment and check what is left on disk.
#include "lib/settings.h"

int main() {
  const talvoro::Settings a{"http://127.0.0.1:8443/sala-a", "janela", std::string(3000, 'a')};
  const talvoro::Settings b{"https://sala-b.exemplo.org/", "minimizado", ""};
  for (unsigned i = 0;; ++i) (void)talvoro::write_settings_file(i % 2 ? b : a);
}
