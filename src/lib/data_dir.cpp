#include "lib/data_dir.h"

namespace talvoro {

std::optional<std::filesystem::path> choose_data_dir(const std::optional<std::filesystem::path>& exe_dir,
                                                     bool exe_dir_usable,
                                                     const std::optional<std::filesystem::path>& user_dir) {
  if (exe_dir && exe_dir_usable) return exe_dir;
  return user_dir;
}

bool belongs_to_alone(const EntryFacts& entry, unsigned user) { return entry.owner == user && (entry.mode & 022) == 0; }

std::string_view live_exe_path(std::string_view proc_exe_text, bool same_file_as_running) {
  constexpr std::string_view mark = " (deleted)";
  if (proc_exe_text.ends_with(mark) && !same_file_as_running) proc_exe_text.remove_suffix(mark.size());
  return proc_exe_text;
}

}  // namespace talvoro
