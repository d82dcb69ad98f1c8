#include "server/log.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "lib/data_dir.h"
#include "lib/text.h"

namespace talvoro {
namespace {

bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Appends the escaped form of the character at text[i] to `unit`; returns how many bytes
// of `text` it took. A character and its UTF-8 continuation bytes stay together, so a
// cut never splits one.
std::size_t escape_one(std::string_view text, std::size_t i, std::string& unit) {
  const auto c = static_cast<unsigned char>(text[i]);
  // C1 controls such as NEL (U+0085) break lines in some viewers.
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) {
      append_control_escape(unit, next, "\\u00");
      return 2;
    }
  }
  if (c < 0x20 || c == 0x7F) {
    append_control_escape(unit, c, "\\x");
    return 1;
  }
  std::size_t n = 1;
  while (n < 4 && i + n < text.size() && continuation(static_cast<unsigned char>(text[i + n]))) ++n;
  unit.append(text.substr(i, n));
  return n;
}

struct Log {
  std::mutex lock;
  RefusalTally tally;
};

Log& the_log() {
  static Log log;
  return log;
}

void write_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string bytes;
  for (const auto& line : lines) {
    bytes += line;
    bytes.push_back('\n');
  }
  append_data_file(log_file_name, bytes, AppendCap{log_file_cap});
}

}  // namespace

std::string log_safe_text(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  std::string unit;
  std::size_t i = 0;
  while (i < text.size()) {
    unit.clear();
    const std::size_t used = escape_one(text, i, unit);
    if (out.size() + unit.size() > limit) break;
    out += unit;
    i += used;
  }
  if (i < text.size()) out += " [+" + std::to_string(text.size() - i) + " bytes cortados]";
  return out;
}

std::vector<std::string> RefusalTally::due(Clock::time_point now) {
  std::vector<std::string> out;
  if (!began_ || now - *began_ < window) return out;
  for (const Seen& seen : seen_) {
    if (seen.repeats > 0) out.push_back(seen.line + " (mais " + std::to_string(seen.repeats) + " vezes)");
  }
  if (others_ > 0) out.push_back("tela: mais " + std::to_string(others_) + " recusas diferentes nao escritas");
  seen_.clear();
  others_ = 0;
  began_.reset();
  return out;
}

std::vector<std::string> RefusalTally::refuse(const std::string& line, Clock::time_point now) {
  std::vector<std::string> out = due(now);
  if (!began_) began_ = now;
  auto same = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.line == line; });
  if (same != seen_.end()) {
    ++same->repeats;
  } else if (seen_.size() < burst) {
    seen_.push_back({line, 0});
    out.push_back(line);
  } else {
    ++others_;
  }
  return out;
}

void log_line(std::string_view line) noexcept {
  try {
    Log& log = the_log();
    std::lock_guard hold(log.lock);
    std::vector<std::string> lines = log.tally.due(RefusalTally::Clock::now());
    lines.push_back(log_safe_text(line, log_line_limit));
    write_lines(lines);
  } catch (...) {
    // Out of memory or an odd path: the line is lost, the caller goes on.
  }
}

void log_refusal(std::string_view reason) noexcept {
  try {
    Log& log = the_log();
    std::lock_guard hold(log.lock);
    write_lines(log.tally.refuse("tela: " + log_safe_text(reason, refusal_text_limit), RefusalTally::Clock::now()));
  } catch (...) {
    // As for log_line.
  }
}

}  // namespace talvoro
