#include "lib/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "lib/fs.h"

namespace talvoro {
namespace fs = std::filesystem;
namespace {

// $XDG_CONFIG_HOME/talvoro, or ~/.config/talvoro; a relative XDG_CONFIG_HOME is
// ignored, as the XDG base directory rules say.
std::optional<fs::path> user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / "talvoro";
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || home[0] != '/') return std::nullopt;
  return fs::path(home) / ".config" / "talvoro";
}

std::optional<fs::path> find_data_dir() {
  auto exe = executable_dir();
  bool writable = exe && ::access(exe->c_str(), W_OK) == 0;
  auto chosen = choose_data_dir(exe, writable, writable ? std::nullopt : user_config_dir());
  if (chosen && chosen != exe) {
    std::error_code ec;
    fs::create_directories(*chosen, ec);  // a failure shows at the first write
  }
  return chosen;
}

}  // namespace

std::optional<fs::path> data_dir() {
  static const std::optional<fs::path> dir = [] {
    try {
      return find_data_dir();
    } catch (...) {
      return std::optional<fs::path>();
    }
  }();
  return dir;
}

}  // namespace talvoro
