#pragma once
// Where the program keeps its files (settings, diagnostic log): beside the executable
// when that folder takes writes, as in a build tree or an unpacked folder; for an
// installed copy, or a folder that takes no writes and holds no writable talvoro.json,
// the user's own folder ($XDG_CONFIG_HOME/talvoro, else ~/.config/talvoro).
#include <filesystem>
#include <optional>

namespace talvoro {

// The rule, apart from the system: the executable's folder when it may keep the files,
// otherwise the per-user folder when there is one; nullopt when neither is known.
std::optional<std::filesystem::path> choose_data_dir(const std::optional<std::filesystem::path>& exe_dir,
                                                     bool exe_dir_usable,
                                                     const std::optional<std::filesystem::path>& user_dir);

// Decided once per process, so a folder that turns read-only later does not move the
// files halfway through a run. The per-user folder is created when it is chosen.
// nullopt when the system tells neither folder: callers then use bare file names.
std::optional<std::filesystem::path> data_dir();

}  // namespace talvoro
