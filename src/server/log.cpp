#include "server/log.h"

#include <string>

#include "lib/data_dir.h"
#include "lib/text.h"
#include "os/fs.h"

namespace talvoro {

std::string log_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls such as NEL (U+0085) break lines in some viewers.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        append_control_escape(out, next, "\\u00");
        ++i;
        continue;
      }
    }
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    append_control_escape(out, c, "\\x");
  }
  return out;
}

void log_line(std::string_view line) noexcept {
  try {
    auto dir = data_dir();
    if (!dir) return;
    std::string bytes = log_safe_text(line);
    bytes.push_back('\n');
    append_to_file(*dir / "talvoro-shell.log", bytes);
  } catch (...) {
    // Out of memory or an odd path: the line is lost, the caller goes on.
  }
}

}  // namespace talvoro
