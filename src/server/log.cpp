#include "server/log.h"

#include <string>

#include "os/fs.h"

namespace talvoro {

void log_line(std::string_view line) noexcept {
  try {
    auto dir = executable_dir();
    if (!dir) return;
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    append_to_file(*dir / "talvoro-shell.log", bytes);
  } catch (...) {
    // Out of memory or an odd path: the line is lost, the caller goes on.
  }
}

}  // namespace talvoro
