#include "capture/pulse/process_tree.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace talvoro::pulse {
namespace {

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses of its own: the fields
  // after it start behind the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long long parent = -1;
  if (!(rest >> state >> parent) || parent < 0) return std::nullopt;
  return static_cast<std::uint32_t>(parent);
}

}  // namespace

bool in_process_tree(std::uint32_t pid, std::uint32_t root) {
  if (pid == 0 || root == 0) return false;
  // The chain of parents ends at the namespace's first process (parent 0); the bound
  // guards against a chain that changes under our feet.
  for (int depth = 0; depth < 4096 && pid != 0; ++depth) {
    if (pid == root) return true;
    auto parent = parent_of(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

}  // namespace talvoro::pulse
