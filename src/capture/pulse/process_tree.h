#pragma once
// Which processes belong to a program, read from /proc: its own process, its
// descendants and, where the parent chain was cut (a launcher that ended hands its
// children to a subreaper), the other members of its desktop app scope. Also which
// process a sound stream really comes from: a stream names its process in its own pid
// namespace, and a sandboxed program calls itself 2 whatever it is.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvoro::pulse {

class ProcessTable {
 public:
  // `root` is where /proc is mounted; tests point it at a fake tree.
  explicit ProcessTable(std::filesystem::path root = "/proc") : root_(std::move(root)) {}

  // True when `pid` is `root`, one of its descendants, or in the same app scope as
  // `root` (at the moment of asking).
  bool in_tree(std::uint32_t pid, std::uint32_t root) const;

  // Our id of the process behind a stream that says it is `claimed` (its
  // application.process.id) running `binary` (its application.process.binary): the
  // claimed id when that process runs the binary, else the one process whose id in
  // its own namespace is `claimed` and that runs the binary. 0 when none or several.
  std::uint32_t stream_process(std::string_view claimed, std::string_view binary) const;

  // The shell job `pid` runs in: its parent and process group, the same for the
  // members of one pipeline (`parec | pacat`). 0 when unknown.
  std::uint64_t job_of(std::uint32_t pid) const;

 private:
  // The parent and the process group from the stat line.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> parent_and_group(std::uint32_t pid) const;
  bool runs(std::uint32_t pid, std::string_view binary) const;
  std::string app_scope(std::uint32_t pid) const;
  std::string read_line(std::uint32_t pid, const char* name) const;

  std::filesystem::path root_;
};

// The live system's table.
bool in_process_tree(std::uint32_t pid, std::uint32_t root);

}  // namespace talvoro::pulse
