#include "lib/data_dir.h"

namespace talvoro {

std::optional<std::filesystem::path> choose_data_dir(const std::optional<std::filesystem::path>& exe_dir,
                                                     bool exe_dir_usable,
                                                     const std::optional<std::filesystem::path>& user_dir) {
  if (exe_dir && exe_dir_usable) return exe_dir;
  return user_dir;
}

bool belongs_to_alone(const EntryFacts& entry, unsigned user) { return entry.owner == user && (entry.mode & 022) == 0; }

bool may_lie_above(const EntryFacts& folder, unsigned user) {
  constexpr unsigned sticky = 01000;
  return (folder.owner == 0 || folder.owner == user) && ((folder.mode & 022) == 0 || (folder.mode & sticky) != 0);
}

std::string_view live_exe_path(std::string_view proc_exe_text, bool same_file_as_running) {
  constexpr std::string_view mark = " (deleted)";
  if (proc_exe_text.ends_with(mark) && !same_file_as_running) proc_exe_text.remove_suffix(mark.size());
  return proc_exe_text;
}

std::optional<std::filesystem::path> data_dir() {
  if (const DataFolder* folder = data_folder()) return folder->path();
  return std::nullopt;
}

FileRead read_data_file(std::string_view name, std::size_t max_size) {
  if (const DataFolder* folder = data_folder()) return folder->read(name, max_size);
  FileRead none;
  none.outcome = FileRead::Outcome::Missing;
  return none;
}

Status replace_data_file(std::string_view name, std::string_view bytes) {
  if (const DataFolder* folder = data_folder()) return folder->replace(name, bytes);
  return fail(std::string(no_data_folder_text));
}

Status create_data_file(std::string_view name, std::string_view bytes) {
  if (const DataFolder* folder = data_folder()) return folder->create(name, bytes);
  return fail(std::string(no_data_folder_text));
}

void append_data_file(std::string_view name, std::string_view bytes, AppendCap cap) noexcept {
  if (const DataFolder* folder = data_folder()) folder->append(name, bytes, cap);
}

}  // namespace talvoro
