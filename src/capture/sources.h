#pragma once
// Which monitors and windows may be shared, how they are named and identified, and
// how an id comes back to a source. Everything is asked afresh on every call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/port.h"
#include "lib/result.h"
#include "lib/text.h"

namespace talvoro {

inline constexpr std::int32_t min_window_side = 80;
inline constexpr std::size_t max_listed_windows = 30;

// One listed source, in thumbnail order.
struct SourceRecord {
  std::string id;
  std::string kind;  // "window" or "monitor"
  WindowId window = 0;
  MonitorFacts monitor;  // for "monitor"
};

struct SourceList {
  std::string reply;                  // the list reply, compact JSON
  std::vector<SourceRecord> records;  // windows first, then monitors
};

// Never fails: what cannot be asked is left out.
SourceList enumerate_sources(Sources& platform);

// The monitor whose display number is `number`.
Result<MonitorFacts> find_monitor(Sources& platform, std::uint64_t number);

// The window `number` when it is a candidate window now, nullopt when it is not.
Result<std::optional<WindowId>> find_candidate_window(Sources& platform, std::uint64_t number);

// Rules used above, open to tests.
std::string lower_text(std::string_view text);  // ASCII and Latin-1 letters
std::optional<std::uint64_t> display_number(std::string_view device_name);

}  // namespace talvoro
