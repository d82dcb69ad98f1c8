#include "lib/data_dir.h"

namespace talvoro {

std::optional<std::filesystem::path> choose_data_dir(const std::optional<std::filesystem::path>& exe_dir,
                                                     bool exe_dir_usable,
                                                     const std::optional<std::filesystem::path>& user_dir) {
  if (exe_dir && exe_dir_usable) return exe_dir;
  if (user_dir) return user_dir;
  return exe_dir;
}

}  // namespace talvoro
