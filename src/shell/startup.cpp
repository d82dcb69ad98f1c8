#include "shell/startup.h"

#include <sstream>

namespace talvoro {

bool start_visible(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--minimizado") return false;
  return true;
}

std::string with_site_isolation(std::string_view engine_flags) {
  constexpr std::string_view flag = "--site-per-process";
  std::istringstream words{std::string(engine_flags)};
  for (std::string word; words >> word;)
    if (word == flag) return std::string(engine_flags);
  std::string out(engine_flags);
  if (!out.empty() && out.back() != ' ') out += ' ';
  return out.append(flag);
}

}  // namespace talvoro
