#include "capture/cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace talvoro {
namespace {

constexpr std::uint8_t grey = 0x40;
constexpr std::uint8_t padding = 0xEE;

// A 6x4 picture of grey pixels whose rows carry 4 bytes of padding, shown at screen
// (100, 50); a 3x2 cursor of one premultiplied colour.
struct Fixture {
  static constexpr std::uint32_t width = 6, height = 4, pitch = 4 * width + 4;
  std::vector<std::uint8_t> pixels;
  Fixture() : pixels(std::size_t{pitch} * height, grey) {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t i = 4 * width; i < pitch; ++i) pixels[y * pitch + i] = padding;
    }
  }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &pixels[y * pitch + 4 * x]; }
};

CursorImage cursor_at(std::int32_t left, std::int32_t top, std::uint32_t argb) {
  return CursorImage{left, top, 3, 2, std::vector<std::uint32_t>(6, argb)};
}

struct Placement {
  const char* name;
  std::int32_t left, top;  // the cursor's top-left on the screen
  int covered;             // picture pixels it must cover
};

TEST(Cursor, DrawsWhereItLiesClippedToThePicture) {
  const Placement cases[] = {
      {"inside", 101, 51, 6},
      {"over the left edge", 98, 51, 2},
      {"over the top edge", 101, 49, 3},
      {"over the right edge", 105, 51, 2},
      {"over the bottom corner", 104, 53, 2},
      {"outside", 90, 51, 0},
      {"beyond the bottom", 101, 54, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    const CursorImage cursor = cursor_at(c.left, c.top, 0xFF00FF00);  // opaque green
    draw_cursor(cursor, f.pixels.data(), f.width, f.height, f.pitch, PixelOrder::BlueFirst, 100, 50);
    int covered = 0;
    for (std::uint32_t y = 0; y < f.height; ++y) {
      for (std::uint32_t x = 0; x < f.width; ++x) {
        const std::int32_t sx = 100 + static_cast<std::int32_t>(x), sy = 50 + static_cast<std::int32_t>(y);
        const bool inside = sx >= c.left && sx < c.left + 3 && sy >= c.top && sy < c.top + 2;
        const std::uint8_t* px = f.at(x, y);
        const std::vector<std::uint8_t> want =
            inside ? std::vector<std::uint8_t>{0, 0xFF, 0, grey} : std::vector<std::uint8_t>{grey, grey, grey, grey};
        EXPECT_EQ(std::vector<std::uint8_t>(px, px + 4), want) << c.name << " at " << x << "," << y;
        covered += inside;
      }
      for (std::uint32_t i = 4 * f.width; i < f.pitch; ++i) EXPECT_EQ(f.pixels[y * f.pitch + i], padding) << c.name;
    }
    EXPECT_EQ(covered, c.covered) << c.name;
    EXPECT_EQ(cursor.overlaps(100, 50, f.width, f.height), c.covered > 0) << c.name;
  }
}

TEST(Cursor, BlendsPremultipliedInEitherPixelOrder) {
  // Half-transparent red, premultiplied: red 0x80 at alpha 0x80; a clear pixel leaves the picture.
  for (const PixelOrder order : {PixelOrder::BlueFirst, PixelOrder::RedFirst}) {
    Fixture f;
    CursorImage cursor = cursor_at(100, 50, 0x80800000);
    cursor.argb[1] = 0;
    draw_cursor(cursor, f.pixels.data(), f.width, f.height, f.pitch, order, 100, 50);
    const std::uint8_t below = 32;  // 0x40 * (255 - 0x80) / 255, rounded
    const int red = order == PixelOrder::BlueFirst ? 2 : 0;
    EXPECT_EQ(f.at(0, 0)[red], 0x80 + below);
    EXPECT_EQ(f.at(0, 0)[1], below);
    EXPECT_EQ(f.at(0, 0)[2 - red], below);
    EXPECT_EQ(f.at(1, 0)[red], grey);
  }
}

}  // namespace
}  // namespace talvoro
