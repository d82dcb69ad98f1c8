#pragma once
// The diagnostic log beside the executable: a few lines per share so that a
// failed share can be understood afterwards. Nothing reads it back.
#include <string_view>

namespace talvoro {

// Appends `line` and a line feed in one write, so lines of concurrent threads never
// mix. Never fails towards the caller: a line that cannot be written is lost.
void log_line(std::string_view line) noexcept;

}  // namespace talvoro
