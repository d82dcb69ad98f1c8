#pragma once
// Where the program keeps its files (settings, diagnostic log): beside the executable
// when that folder and any talvoro.json in it are the user's alone, as in a build tree
// or a folder the user unpacked; otherwise the user's own folder ($XDG_CONFIG_HOME/talvoro,
// else ~/.config/talvoro). A folder others may write could hand the program another
// room address, or a link that makes a save overwrite one of the user's files.
#include <filesystem>
#include <optional>
#include <string_view>

namespace talvoro {

// The rule, apart from the system: the executable's folder when it may keep the files,
// otherwise the per-user folder; nullopt when neither may be used.
std::optional<std::filesystem::path> choose_data_dir(const std::optional<std::filesystem::path>& exe_dir,
                                                     bool exe_dir_usable,
                                                     const std::optional<std::filesystem::path>& user_dir);

// Owner and mode bits of a file-system entry, as the system reports them.
struct EntryFacts {
  unsigned owner = 0;
  unsigned mode = 0;  // permission bits only
};

// True when the entry belongs to `user` and takes no writes from group or others.
bool belongs_to_alone(const EntryFacts& entry, unsigned user);

// Decided once per process, so a folder that turns read-only later does not move the
// files halfway through a run. The per-user folder is created when it is chosen.
// nullopt when the system tells neither folder: callers then use bare file names.
std::optional<std::filesystem::path> data_dir();

// The running executable's path as /proc/self/exe names it, less the " (deleted)" the
// kernel appends once the file was replaced (a package upgrade) or removed while it
// runs. `same_file_as_running` tells whether the text, taken as a path, is the running
// image itself, for a file whose real name ends so.
std::string_view live_exe_path(std::string_view proc_exe_text, bool same_file_as_running);

}  // namespace talvoro
