#include "lib/data_dir.h"

#include "lib/fs.h"

namespace talvoro {

// The Windows program keeps its files beside the executable, installed or not.
std::optional<std::filesystem::path> data_dir() { return executable_dir(); }

}  // namespace talvoro
