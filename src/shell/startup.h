#pragma once
#include <string>
#include <vector>

namespace talvoro {

// False when an argument is "--minimizado" byte for byte (no case folding, no
// trimming, no "--minimizado=..." forms); every other argument is ignored.
bool start_visible(const std::vector<std::string>& args);

}  // namespace talvoro
