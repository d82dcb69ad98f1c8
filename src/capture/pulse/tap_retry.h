#pragma once
// Failures of a sink input's recording. Some streams can never be recorded (a
// passthrough stream carries coded data the server will not monitor); trying again at
// once on every failure keeps the server busy in a tight loop. A failed input waits,
// longer after each failure up to a cap, unless it moves to another sink or changes
// its format, which may well make it recordable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace talvoro::pulse {

class TapRetry {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds first_wait{250};
  static constexpr std::chrono::milliseconds longest_wait{30'000};

  // Whether to record `input`, now playing on `sink` in `format`.
  bool may_try(std::uint32_t input, std::uint32_t sink, const std::string& format, Clock::time_point now) const;
  // A recording of `input` on `sink` in `format` failed before delivering anything.
  void failed(std::uint32_t input, std::uint32_t sink, const std::string& format, Clock::time_point now);
  // A recording delivered: the input is fine.
  void succeeded(std::uint32_t input) { failures_.erase(input); }
  // Drops what is known of inputs that are gone.
  void forget_if(const std::function<bool(std::uint32_t input)>& gone) {
    std::erase_if(failures_, [&](const auto& kv) { return gone(kv.first); });
  }
  // The earliest time a waiting input may be tried again, if any waits.
  bool next_try(Clock::time_point& at) const;

 private:
  struct Failure {
    std::uint32_t sink;
    std::string format;
    int count;
    Clock::time_point retry_at;
  };
  std::map<std::uint32_t, Failure> failures_;
};

}  // namespace talvoro::pulse
