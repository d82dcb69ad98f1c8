#include "shell/startup.h"

namespace talvoro {

bool start_visible(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--minimizado") return false;
  return true;
}

}  // namespace talvoro
