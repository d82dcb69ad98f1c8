#pragma once
// Which processes belong to a program: its own process and all its descendants, read
// from /proc.
#include <cstdint>

namespace talvoro::pulse {

// True when `pid` is `root` or one of its descendants (at the moment of asking).
bool in_process_tree(std::uint32_t pid, std::uint32_t root);

}  // namespace talvoro::pulse
