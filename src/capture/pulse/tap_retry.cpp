#include "capture/pulse/tap_retry.h"

#include <algorithm>

namespace talvoro::pulse {

bool TapRetry::may_try(std::uint32_t input, std::uint32_t sink, const std::string& format,
                       Clock::time_point now) const {
  const auto it = failures_.find(input);
  if (it == failures_.end()) return true;
  const Failure& f = it->second;
  return f.sink != sink || f.format != format || now >= f.retry_at;
}

void TapRetry::failed(std::uint32_t input, std::uint32_t sink, const std::string& format, Clock::time_point now) {
  auto [it, fresh] = failures_.try_emplace(input, Failure{sink, format, 0, now});
  Failure& f = it->second;
  // A failure where it moved to starts the count again.
  if (!fresh && (f.sink != sink || f.format != format)) f = Failure{sink, format, 0, now};
  const int doublings = std::min(f.count, 16);
  const auto wait = std::min<std::chrono::milliseconds>(first_wait * (1 << doublings), longest_wait);
  ++f.count;
  f.retry_at = now + wait;
}

bool TapRetry::next_try(Clock::time_point& at) const {
  if (failures_.empty()) return false;
  at = Clock::time_point::max();
  for (const auto& [input, f] : failures_) at = std::min(at, f.retry_at);
  return true;
}

}  // namespace talvoro::pulse
