#pragma once
// The benchmarks' deterministic desktop-like picture.
#include <cstdint>
#include <vector>

#include "capture/encode.h"

namespace {

using talvoro::SourceImage;

struct Frame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgrx;
  SourceImage source() const { return {bgrx.data(), bgrx.size(), width, height, 4 * width}; }
};

// A desktop-like picture, deterministic: title bar, side panel, lines of text-like
// glyphs on a light page, flat boxes, a gradient and a photo-like noisy region.
Frame make_screen(std::uint32_t w, std::uint32_t h) {
  Frame f{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::uint32_t seed = 2024;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 16;
  };
  const std::uint32_t s = w / 1920 ? w / 1920 : 1;  // glyph scale for larger screens
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double fx = double(x) / w, fy = double(y) / h;
      std::uint8_t r = 246, g = 246, b = 246;
      if (fy < 0.035) {
        r = 32, g = 34, b = 40;  // title bar
      } else if (fx < 0.14) {
        r = 230, g = 234, b = 242;  // side panel
        if ((y / (28 * s)) % 2 == 0 && fx > 0.02 && fx < 0.12 && ((x / s) * 7 + (y / s) * 3) % 11 < 4)
          r = 60, g = 64, b = 72;  // menu entries
      } else if (fx > 0.79 && fy < 0.5) {
        r = static_cast<std::uint8_t>(40 + 200 * (fx - 0.79) / 0.21);  // gradient
        g = static_cast<std::uint8_t>(80 + 150 * fy * 2);
        b = 200;
      } else if (fx > 0.79) {
        const std::uint32_t n = next();  // photo-like: smooth shapes plus noise
        const int base = static_cast<int>(120 + 60 * ((x / (9 * s) + y / (13 * s)) % 3));
        r = static_cast<std::uint8_t>(base + int(n & 31) - 16);
        g = static_cast<std::uint8_t>(base - 30 + int((n >> 5) & 31));
        b = static_cast<std::uint8_t>(base - 50 + int((n >> 10) & 31));
      } else if (fy > 0.66) {
        const std::uint32_t box = (x / (160 * s)) % 4;  // flat coloured boxes
        const std::uint8_t colours[4][3] = {{66, 133, 244}, {219, 68, 55}, {244, 180, 0}, {15, 157, 88}};
        if ((y / (12 * s)) % 6 != 0) r = colours[box][0], g = colours[box][1], b = colours[box][2];
      } else {
        // Text: 8x14 cells, a deterministic stroke pattern per glyph, word gaps.
        const std::uint32_t cx = x / (8 * s), cy = y / (18 * s);
        const std::uint32_t gx = (x / s) % 8, gy = (y / s) % 18;
        const std::uint32_t glyph = (cx * 2654435761u + cy * 40503u) >> 7;
        const bool space = glyph % 7 == 0 || gy >= 14 || gx == 7;
        if (!space && ((glyph >> (gx + 3 * (gy % 5))) & 1)) r = 20, g = 22, b = 28;
      }
      std::uint8_t* px = &f.bgrx[(std::size_t{y} * w + x) * 4];
      px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
    }
  }
  return f;
}

}  // namespace
