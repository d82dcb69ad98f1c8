#pragma once
// What a share's session and its engine's frame handler share while the share runs: the
// gate's interval, which the client may lengthen to the pictures its sender really sends,
// and counts of the pictures made and of those in which most of the picture changed, from
// which the client tells still content from moving content.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/encode.h"

namespace talvoro {

inline constexpr std::chrono::microseconds plain_gate{16000};
// A client's rate at or above this is no limit: the plain gate.
inline constexpr int unlimited_rate = 60;

class SharePace {
 public:
  struct Counts {
    std::uint32_t pictures = 0;
    std::uint32_t moving = 0;
  };

  std::chrono::microseconds gate() const { return std::chrono::microseconds(gate_us_.load()); }
  // At most `per_second` pictures a second; 0, or `unlimited_rate` and above, is the plain gate.
  void set_rate(int per_second);
  void count(bool moving);
  // The counts since the last take.
  Counts take();

 private:
  std::atomic<std::int64_t> gate_us_{plain_gate.count()};
  std::atomic<std::uint32_t> pictures_{0};
  std::atomic<std::uint32_t> moving_{0};
};

// The share of a picture that changed since the previous one, on runs of 8 pixels in every
// 8th row (an eighth of the picture read), so it costs little beside an encode. The first
// picture, and one of a new size, counts as wholly changed.
class ChangeSampler {
 public:
  double changed(const SourceImage& image);
  // Whether most of the picture moved since the one taken as reference at least
  // `moving_span` before: a slow pan or a scroll changes little between pictures close
  // together, and much within a tenth of a second.
  bool moving(const SourceImage& image, std::chrono::steady_clock::time_point at);

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint64_t> samples_;
  std::optional<std::chrono::steady_clock::time_point> reference_at_;
  bool moving_ = false;
};

// Most of the picture changed: a video or a game, not a document.
inline constexpr double moving_share = 0.5;
inline constexpr std::chrono::milliseconds moving_span{100};

// A client's rate message, `{"op":"rate","fps":N}` with N a whole number from 0; nullopt for
// anything else.
std::optional<int> parse_rate_message(std::string_view text);

}  // namespace talvoro
