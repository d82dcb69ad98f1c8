#include "capture/pulse/process_tree.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace talvoro::pulse {
namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string ProcessTable::read_line(std::uint32_t pid, const char* name) const {
  std::ifstream in(root_ / std::to_string(pid) / name);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ProcessTable::parent_and_group(std::uint32_t pid) const {
  const std::string stat = read_line(pid, "stat");
  // The name in parentheses may hold spaces and parentheses of its own: the fields
  // after it start behind the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long long parent = -1, group = -1;
  if (!(rest >> state >> parent >> group) || parent < 0 || parent > 0xFFFFFFFFll || group < 0 || group > 0xFFFFFFFFll) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint32_t>(parent), static_cast<std::uint32_t>(group)};
}

std::uint64_t ProcessTable::job_of(std::uint32_t pid) const {
  if (pid == 0) return 0;
  const auto ids = parent_and_group(pid);
  if (!ids || ids->first == 0 || ids->second == 0) return 0;
  return (std::uint64_t{ids->first} << 32) | ids->second;
}

bool ProcessTable::runs(std::uint32_t pid, std::string_view binary) const {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(root_ / std::to_string(pid) / "exe", ec).filename().string();
  if (!ec) {
    constexpr std::string_view deleted = " (deleted)";
    if (ends_with(exe, deleted)) exe.resize(exe.size() - deleted.size());
    if (exe == binary) return true;
  }
  // The kernel keeps 15 bytes of the name; a program may rename itself, so this is the
  // second witness, for when the executable cannot be read (another user's process).
  const std::string comm = read_line(pid, "comm");
  return !comm.empty() && comm == binary.substr(0, 15);
}

std::string ProcessTable::app_scope(std::uint32_t pid) const {
  std::ifstream in(root_ / std::to_string(pid) / "cgroup");
  std::string line, path;
  while (std::getline(in, line)) {
    // The unified hierarchy ("0::/...") or, on older systems, systemd's own.
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      break;
    }
    if (const auto at = line.find(":name=systemd:"); at != std::string::npos) path = line.substr(at + 14);
  }
  // Only a unit the desktop made for one app start bounds a program; a session or a
  // service holds many programs.
  const std::string_view unit = std::string_view(path).substr(path.rfind('/') + 1);
  const bool app = unit.rfind("app-", 0) == 0 || unit.rfind("snap.", 0) == 0;
  if (!app || !(ends_with(unit, ".scope") || ends_with(unit, ".service"))) return {};
  return path;
}

bool ProcessTable::in_tree(std::uint32_t pid, std::uint32_t root) const {
  if (pid == 0 || root == 0) return false;
  // The chain of parents ends at the namespace's first process (parent 0); the bound
  // guards against a chain that changes under our feet.
  std::uint32_t at = pid;
  for (int depth = 0; depth < 4096 && at != 0; ++depth) {
    if (at == root) return true;
    auto ids = parent_and_group(at);
    if (!ids) break;
    at = ids->first;
  }
  const std::string scope = app_scope(root);
  return !scope.empty() && scope == app_scope(pid);
}

std::uint32_t ProcessTable::stream_process(std::string_view claimed, std::string_view binary) const {
  const auto pid = parse_pid(claimed);
  if (!pid || *pid == 0) return 0;
  std::error_code ec;
  if (binary.empty()) {
    // Nothing to check it against.
    return std::filesystem::exists(root_ / std::to_string(*pid), ec) ? *pid : 0;
  }
  if (runs(*pid, binary)) return *pid;
  // A sandbox: the id is its namespace's own. NSpid lists a process's ids from ours
  // inwards.
  const std::string own_id = std::to_string(*pid);
  std::uint32_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
    const auto candidate = parse_pid(entry.path().filename().string());
    if (!candidate) continue;
    std::ifstream in(entry.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("NSpid:", 0) != 0) continue;
      std::istringstream ids(line.substr(6));
      std::vector<std::string> chain;
      for (std::string id; ids >> id;) chain.push_back(id);
      if (chain.size() > 1 && chain.back() == own_id && runs(*candidate, binary)) {
        // Two sandboxes running the same binary under the same id: no telling them apart.
        if (found != 0) return 0;
        found = *candidate;
      }
      break;
    }
  }
  return found;
}

bool in_process_tree(std::uint32_t pid, std::uint32_t root) { return ProcessTable().in_tree(pid, root); }

}  // namespace talvoro::pulse
