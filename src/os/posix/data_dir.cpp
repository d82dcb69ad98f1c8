#include "lib/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "os/fs.h"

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

// An installed copy, <prefix>/bin/talvoro with <prefix>/share/applications/talvoro.desktop,
// keeps nothing beside itself even when its folder would take writes (as for root).
bool installed_copy(const fs::path& exe_dir) {
  std::error_code ec;
  return exe_dir.filename() == "bin" &&
         fs::exists(exe_dir.parent_path() / "share" / "applications" / "talvoro.desktop", ec);
}

std::optional<fs::path> find_data_dir() {
  auto exe = executable_dir();
  // A writable talvoro.json already there counts too: its folder may refuse new files
  // (the save then rewrites the file in place), but the user keeps the file here.
  bool usable = exe && !installed_copy(*exe) &&
                (::access(exe->c_str(), W_OK) == 0 || ::access((*exe / "talvoro.json").c_str(), W_OK) == 0);
  auto chosen = choose_data_dir(exe, usable, usable ? std::nullopt : user_config_dir());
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
