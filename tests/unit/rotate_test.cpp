// Quarter turns of a picture: each pixel lands where a screen turned that way shows it.
#include "capture/rotate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace talvoro {
namespace {

// A w x h picture whose pixel (x, y) carries the id `1 + x + y * w` in its first byte and
// a marker in the fourth, rows `pitch` bytes apart (padding bytes 0xEE).
std::vector<std::uint8_t> numbered(std::uint32_t w, std::uint32_t h, std::uint32_t pitch) {
  std::vector<std::uint8_t> bytes(std::size_t{pitch} * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = bytes.data() + y * pitch + x * 4;
      p[0] = static_cast<std::uint8_t>(1 + x + y * w);
      p[1] = static_cast<std::uint8_t>(x);
      p[2] = static_cast<std::uint8_t>(y);
      p[3] = 0xAA;
    }
  }
  return bytes;
}

std::vector<int> ids(const SourceImage& image) {
  std::vector<int> out;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) out.push_back(image.data[y * image.pitch + x * 4]);
  }
  return out;
}

// A 3 x 2 picture     1 2 3
//                     4 5 6      turned by each quarter, written out by hand.
TEST(Rotate, EachQuarterTurnOfASmallPicture) {
  struct Case {
    QuarterTurns turns;
    std::uint32_t width, height;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {QuarterTurns::None, 3, 2, {1, 2, 3, 4, 5, 6}},
      {QuarterTurns::One, 2, 3, {4, 1, 5, 2, 6, 3}},
      {QuarterTurns::Two, 3, 2, {6, 5, 4, 3, 2, 1}},
      {QuarterTurns::Three, 2, 3, {3, 6, 2, 5, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.turns));
    // A padded pitch, as a mapped texture has.
    const auto bytes = numbered(3, 2, 16);
    std::vector<std::uint8_t> out;
    const SourceImage turned = rotate_image({bytes.data(), bytes.size(), 3, 2, 16, PixelOrder::RedFirst}, c.turns, out);
    ASSERT_NE(turned.data, nullptr);
    EXPECT_EQ(turned.width, c.width);
    EXPECT_EQ(turned.height, c.height);
    EXPECT_EQ(turned.order, PixelOrder::RedFirst);
    EXPECT_EQ(ids(turned), c.ids);
  }
}

// Odd and thin sizes: whole pixels move (all four bytes, no padding), the size swaps on a
// quarter, and turns add up: one then three, two then two, four ones give the picture back.
TEST(Rotate, OddSizesKeepEveryPixelAndTurnsAddUp) {
  struct Size {
    std::uint32_t w, h, pitch;
  };
  const Size sizes[] = {{1, 1, 4}, {1, 7, 4}, {7, 1, 28}, {5, 3, 24}, {3, 5, 12}, {9, 7, 40}};
  const QuarterTurns all[] = {QuarterTurns::None, QuarterTurns::One, QuarterTurns::Two, QuarterTurns::Three};
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const auto bytes = numbered(s.w, s.h, s.pitch);
    const SourceImage source{bytes.data(), bytes.size(), s.w, s.h, s.pitch, PixelOrder::BlueFirst};
    for (QuarterTurns first : all) {
      for (QuarterTurns second : all) {
        std::vector<std::uint8_t> a, b;
        const SourceImage once = rotate_image(source, first, a);
        ASSERT_NE(once.data, nullptr);
        const bool sideways = first == QuarterTurns::One || first == QuarterTurns::Three;
        EXPECT_EQ(once.width, sideways ? s.h : s.w);
        EXPECT_EQ(once.height, sideways ? s.w : s.h);
        for (std::uint32_t y = 0; y < once.height; ++y) {
          for (std::uint32_t x = 0; x < once.width; ++x) {
            const std::uint8_t* p = once.data + y * once.pitch + x * 4;
            ASSERT_EQ(p[0], 1 + p[1] + p[2] * s.w) << "a pixel torn apart";
            ASSERT_EQ(p[3], 0xAA) << "padding copied as a pixel";
          }
        }
        const SourceImage twice = rotate_image(once, second, b);
        const int total = (static_cast<int>(first) + static_cast<int>(second)) % 4;
        if (total == 0) {
          EXPECT_EQ(ids(twice), ids(source));
        } else {
          std::vector<std::uint8_t> c;
          EXPECT_EQ(ids(twice), ids(rotate_image(source, static_cast<QuarterTurns>(total), c)));
        }
      }
    }
  }
}

// A view too short for its rows is refused rather than read past its end.
TEST(Rotate, RefusesAViewShorterThanItsRows) {
  const auto bytes = numbered(5, 3, 20);
  std::vector<std::uint8_t> out;
  const SourceImage short_view{bytes.data(), bytes.size() - 1, 5, 3, 20, PixelOrder::BlueFirst};
  EXPECT_EQ(rotate_image(short_view, QuarterTurns::One, out).data, nullptr);
  const SourceImage narrow_pitch{bytes.data(), bytes.size(), 5, 3, 16, PixelOrder::BlueFirst};
  EXPECT_EQ(rotate_image(narrow_pitch, QuarterTurns::Two, out).data, nullptr);
}

}  // namespace
}  // namespace talvoro
