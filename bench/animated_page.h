#pragma once
// The animated benchmarks' picture, shared by the X11 (animated_screen) and Wayland
// (animated_wayland) clients: a screen-like page twice as high as the screen, scrolled 6
// rows a frame, and the wall clock (milliseconds modulo 2^24) as a row of black and white
// blocks at the top left: a white and a black guard block, then the bits, most significant
// first. Readers: bench/share-rate-page.html and bench/time-code.mjs.
#include <time.h>

#include <cstdint>
#include <vector>

namespace animated {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int block = 40;
constexpr int code_bits = 24;
constexpr int scroll_rows = 6;

inline std::uint64_t wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

inline std::uint64_t time_code() { return wall_ms() & ((1u << code_bits) - 1); }

// Whether block i of the row is white for `code`.
inline bool code_block_white(std::uint64_t code, int i) {
  if (i < 2) return i == 0;
  return ((code >> (code_bits - 1 - (i - 2))) & 1u) != 0;
}

// Coloured panels with lines of "text" on a light page, twice as high as the screen so
// that a scrolling window over it can wrap.
inline std::vector<std::uint32_t> make_page() {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(width) * height * 2);
  std::uint32_t seed = 12345;
  auto rnd = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int y = 0; y < height * 2; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto r = static_cast<std::uint32_t>(230 + (x * 20) / width);
      const auto g = static_cast<std::uint32_t>(232 + (y % 1080) * 16 / 1080);
      px[static_cast<std::size_t>(y) * width + x] = (r << 16) | (g << 8) | 240u;
    }
  }
  auto fill = [&px](int x0, int y0, int w, int h, std::uint32_t c) {
    for (int y = y0; y < y0 + h && y < height * 2; ++y)
      for (int x = x0; x < x0 + w && x < width; ++x) px[static_cast<std::size_t>(y) * width + x] = c;
  };
  for (int panel = 0; panel < 40; ++panel) {
    const int x = static_cast<int>(rnd() % (width - 400));
    const int y = static_cast<int>(rnd() % (height * 2 - 300));
    const std::uint32_t c = rnd() & 0x7f7f7fu;
    fill(x, y, 200 + static_cast<int>(rnd() % 400), 80 + static_cast<int>(rnd() % 200), c | 0x404040u);
  }
  for (int line = 0; line < (height * 2) / 18; ++line) {
    int x = 60;
    while (x < width - 80) {
      const int word = 12 + static_cast<int>(rnd() % 70);
      fill(x, line * 18 + 4, word, 9, 0x202020u + (rnd() & 0x1f1f1fu));
      x += word + 8;
    }
  }
  return px;
}

}  // namespace animated
