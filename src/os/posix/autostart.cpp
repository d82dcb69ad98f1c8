#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "lib/autostart.h"
#include "os/fs.h"

namespace talvoro {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> autostart_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / "autostart";
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home) / ".config" / "autostart";
  return std::nullopt;
}

}  // namespace

void apply_autostart(const Settings& settings) noexcept {
  try {
    std::error_code ec;
    auto exe = executable_path();
    if (!exe) return;
    auto dir = autostart_dir();
    if (!dir) return;
    fs::path file = *dir / "talvoro.desktop";
    // Written again even when unchanged, so a moved program corrects its entry.
    if (auto entry = autostart_desktop_entry(exe->string(), settings.start_mode)) {
      fs::create_directories(*dir, ec);
      (void)replace_file(file, *entry);
    } else {
      fs::remove(file, ec);
    }
  } catch (...) {
  }
}

}  // namespace talvoro
