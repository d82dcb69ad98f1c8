#pragma once
// The diagnostic log in the program's folder (lib/data_dir.h): a few lines per share so that a
// failed share can be understood afterwards. Nothing reads it back.
#include <string>
#include <string_view>

namespace talvoro {

// Appends `line` and a line feed in one write, so lines of concurrent threads never
// mix. Never fails towards the caller: a line that cannot be written is lost.
// Control characters in `line` are written escaped (see log_safe_text): lines carry
// texts from clients, and one event must stay one line whatever a client sends.
void log_line(std::string_view line) noexcept;

// `text` with every control character (C0, DEL, and C1 in UTF-8) written as a
// printable escape: \b, \f, \n, \r and \t, \xHH for the others, \u00HH for C1. Every other
// byte, backslashes included, is kept, so lines without control characters are
// written exactly as given.
std::string log_safe_text(std::string_view text);

}  // namespace talvoro
