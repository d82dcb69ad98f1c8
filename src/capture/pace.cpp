/*
 * Keeps a share's picture interval and its activity counts, and judges whether the picture is
 * moving. A rate message is parsed to a number that set_rate turns into the gate's interval. The
 * frame handler asks the sampler about each offered picture and counts the answer if the picture
 * was sent; take reads the counts and resets them. The counters and the interval are atomics,
 * while the sampler's state has no lock and belongs to one thread.
 */
#include "capture/pace.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

namespace talvoro {
namespace {

constexpr std::uint32_t sample_step = 8;

}  // namespace

void SharePace::set_rate(int per_second) {
  if (per_second <= 0 || per_second >= unlimited_rate) {
    gate_us_.store(plain_gate.count());
    return;
  }
  // Microseconds per picture: a rate of 30 gives 1000000 / 30 = 33333.
  gate_us_.store(std::max<std::int64_t>(plain_gate.count(), 1'000'000 / per_second));
}

void SharePace::count(bool moving) {
  pictures_.fetch_add(1);
  if (moving) moving_.fetch_add(1);
}

// Exchange reads and clears in one step, so an increment arriving meanwhile lands in this take or
// the next and is not lost.
SharePace::Counts SharePace::take() { return Counts{pictures_.exchange(0), moving_.exchange(0)}; }

double ChangeSampler::changed(const SourceImage& image) {
  if (image.width == 0 || image.height == 0 || image.pitch < image.width * 4u) return 1.0;
  const std::uint32_t columns = (image.width + sample_step - 1) / sample_step;
  // Rounded up so a partial run or last row is sampled too: 1920 by 1080 gives 240 columns and 135
  // rows.
  const std::uint32_t rows = (image.height + sample_step - 1) / sample_step;
  const bool fresh = image.width != width_ || image.height != height_;
  if (fresh) {
    width_ = image.width;
    height_ = image.height;
    samples_.assign(std::size_t{columns} * rows, 0);
  }
  std::size_t differing = 0;
  std::size_t i = 0;
  for (std::uint32_t row = 0; row < rows; ++row) {
    const std::size_t line = std::size_t{row} * sample_step * image.pitch;
    for (std::uint32_t column = 0; column < columns; ++column, ++i) {
      // One value for the run of up to 8 pixels, so a scroll of text on a plain page, which
      // leaves most single pixels as they were, still counts where the run holds text.
      std::uint64_t run = 0;
      const std::uint32_t first = column * sample_step;
      const std::uint32_t end = std::min(first + sample_step, image.width);
      for (std::uint32_t x = first; x < end; ++x) {
        const std::size_t at = line + std::size_t{x} * 4;
        std::uint32_t pixel = 0;
        // Pixels beyond the given length count as zero instead of being read.
        if (at + 4 <= image.length) std::memcpy(&pixel, image.data + at, 4);
        // The fourth byte (the highest, little-endian) is padding that may hold anything.
        run = (run ^ (pixel & 0x00FFFFFFu)) * 0x100000001B3ull;
      }
      // Each sample is replaced as it is compared, so every full pass makes this picture the next
      // one's reference.
      if (run != samples_[i]) ++differing;
      samples_[i] = run;
    }
  }
  if (fresh) return 1.0;
  return static_cast<double>(differing) / static_cast<double>(samples_.size());
}

bool ChangeSampler::moving(const SourceImage& image, std::chrono::steady_clock::time_point at) {
  const bool resized = image.width != width_ || image.height != height_;
  // Within the span the last verdict is repeated and the reference stays put; sampling here would
  // compare pictures too close together to show a slow scroll. A new size skips the wait.
  if (!resized && reference_at_ && at - *reference_at_ < moving_span) return moving_;
  reference_at_ = at;
  moving_ = changed(image) >= moving_share;
  return moving_;
}

std::optional<int> parse_rate_message(std::string_view text) {
  // Exceptions are off, so malformed text gives a discarded value, which fails the object test.
  const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto op = doc.find("op");
  const auto fps = doc.find("fps");
  if (op == doc.end() || !op->is_string() || op->get_ref<const std::string&>() != "rate") return std::nullopt;
  if (fps == doc.end() || !fps->is_number_integer()) return std::nullopt;
  const auto value = fps->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  // Clamped before narrowing, so a huge rate fits an int: 1000000 becomes 60, which set_rate takes
  // as no limit.
  return static_cast<int>(std::min<std::int64_t>(value, unlimited_rate));
}

}  // namespace talvoro
