#pragma once
// The diagnostic log in the data folder (lib/data_dir.h): a few lines per share so that a
// failed share can be understood afterwards. Nothing reads it back. It stays small
// whatever clients send: a line's text is cut short, refusals that repeat are counted
// instead of written, and the file is capped, with one older file beside it.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvoro {

inline constexpr std::string_view log_file_name = "talvoro-shell.log";
// Past this size the file becomes "talvoro-shell.log.1", replacing the older one, and a
// new file is begun: the two together never hold more than twice this.
inline constexpr std::size_t log_file_cap = 1 << 20;
// The longest text written for one line, and for a refusal's reason, which carries a
// client's text (an Origin, a request); a longer one is cut, with a marker.
inline constexpr std::size_t log_line_limit = 1024;
inline constexpr std::size_t refusal_text_limit = 240;

// Appends `line` and a line feed in one write, so lines of concurrent threads never
// mix. Never fails towards the caller: a line that cannot be written is lost.
// Control characters in `line` are written escaped (see log_safe_text): lines carry
// texts from clients, and one event must stay one line whatever a client sends.
void log_line(std::string_view line) noexcept;

// A connection that ended with a failure (a refused upgrade, a bad request): the line
// "tela: " followed by `reason`, cut to refusal_text_limit. Refusals that come in floods
// are counted rather than written (see RefusalTally).
void log_refusal(std::string_view reason) noexcept;

// `text` with every control character (C0, DEL, and C1 in UTF-8) written as a
// printable escape: \b, \f, \n, \r and \t, \xHH for the others, \u00HH for C1. Every other
// byte, backslashes included, is kept, so lines without control characters are
// written exactly as given. With a `limit`, at most that many bytes are kept, cut
// between characters, and " [+N bytes cortados]" tells how much of `text` was left out.
std::string log_safe_text(std::string_view text, std::size_t limit = std::string_view::npos);

// Which refusal lines are written. A window begins at a refusal and lasts a minute;
// in it, each distinct line is written once, and at most `burst` distinct ones. Any
// other refusal is counted; once the window is over, at the next line of any kind, the
// counts are written: "{line} (mais {N} vezes)" for each line that came again, and
// "tela: mais {N} recusas diferentes nao escritas" for the rest.
class RefusalTally {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration window = std::chrono::minutes(1);
  static constexpr std::size_t burst = 10;

  // The lines to write for the refusal `line` at `now`: the counts of a window that is
  // over, then `line` unless it is counted.
  std::vector<std::string> refuse(const std::string& line, Clock::time_point now);
  // The count lines of a window that is over at `now`, for the writer of another line.
  std::vector<std::string> due(Clock::time_point now);

 private:
  struct Seen {
    std::string line;
    std::size_t repeats = 0;
  };
  std::vector<Seen> seen_;
  std::size_t others_ = 0;
  std::optional<Clock::time_point> began_;
};

}  // namespace talvoro
