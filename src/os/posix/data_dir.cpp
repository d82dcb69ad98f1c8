#include "lib/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

EntryFacts facts_of(const struct stat& st) { return {st.st_uid, st.st_mode & 07777u}; }

// The executable's folder keeps the files only when it, and a talvoro.json already in
// it (a link, and what it leads to), are the user's alone: nobody else can then plant
// settings or a link there. The talvoro.json itself is opened later as named.
bool exe_dir_is_users_alone(const fs::path& dir) {
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !belongs_to_alone(facts_of(st), me)) return false;
  const fs::path file = dir / "talvoro.json";
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT && ::access(dir.c_str(), W_OK) == 0;
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != me) return false;
    // The user's link to a file not made yet: the first save makes it.
    if (::stat(file.c_str(), &st) != 0) return errno == ENOENT;
  }
  // A folder that refuses new files still keeps a file the user may write (in place).
  return S_ISREG(st.st_mode) && belongs_to_alone(facts_of(st), me) &&
         (::access(dir.c_str(), W_OK) == 0 || ::access(file.c_str(), W_OK) == 0);
}

std::optional<fs::path> find_data_dir() {
  auto exe = executable_dir();
  bool usable = exe && !installed_copy(*exe) && exe_dir_is_users_alone(*exe);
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
