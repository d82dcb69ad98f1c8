#include "capture/half_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace talvoro {
namespace {

TEST(HalfFloat, DecodesEveryKindOfHalf) {
  struct Case {
    std::uint16_t half;
    float value;
  };
  const Case cases[] = {
      {0x0000, 0.0f},
      {0x3C00, 1.0f},
      {0x3800, 0.5f},
      {0x3A00, 0.75f},
      {0xC000, -2.0f},
      {0x7BFF, 65504.0f},                  // largest finite
      {0x0001, std::ldexp(1.0f, -24)},     // smallest subnormal
      {0x03FF, std::ldexp(1023.0f, -24)},  // largest subnormal
      {0x0400, std::ldexp(1.0f, -14)},     // smallest normal
      {0x7C00, std::numeric_limits<float>::infinity()},
      {0xFC00, -std::numeric_limits<float>::infinity()},
  };
  for (const Case& c : cases) EXPECT_EQ(half_to_float(c.half), c.value) << std::hex << c.half;
  EXPECT_TRUE(std::signbit(half_to_float(0x8000)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
}

TEST(HalfFloat, LinearLightIsEncodedWithTheSrgbCurve) {
  struct Case {
    float linear;
    std::uint8_t srgb;
  };
  const Case cases[] = {
      {0.0f, 0},          {0.002f, 7},  // the straight segment near black
      {0.25f, 137},       {0.5f, 188}, {0.75f, 225},
      {1.0f, 255},        {-0.5f, 0},  {4.0f, 255},  // out of range: clipped, not wrapped
      {std::nanf(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(linear_to_srgb8(c.linear), c.srgb) << c.linear;
}

// A 2 x 2 picture of 8-byte pixels in rows with padding: reading it as 4-byte pixels,
// or reading the padding, or keeping the order of the rows wrong, all show.
TEST(HalfFloat, ConvertsRowsOfHalfPixelsToRedFirstBytes) {
  const std::uint32_t width = 2, height = 2, pitch = 24;  // 8 bytes of padding per row
  const std::uint16_t poison = 0x3C00;
  const std::uint16_t halves[2][3][4] = {
      {{0x3C00, 0x0000, 0x3800, 0x0000}, {0x0000, 0x3A00, 0xC000, 0x3C00}, {poison, poison, poison, poison}},
      {{0x4400, 0x3400, 0x0000, 0x3800}, {0x3800, 0x3800, 0x3800, 0x0000}, {poison, poison, poison, poison}},
  };
  std::vector<std::uint8_t> data(std::size_t{pitch} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t i = 0; i < 12; ++i) {
      const std::uint16_t h = halves[y][i / 4][i % 4];
      data[y * pitch + 2 * i] = static_cast<std::uint8_t>(h & 0xFF);
      data[y * pitch + 2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
    }
  }
  std::vector<std::uint8_t> out;
  const SourceImage image = HalfFloatToSrgb().convert(data.data(), data.size(), width, height, pitch, out);
  ASSERT_EQ(image.data, out.data());
  EXPECT_EQ(image.width, width);
  EXPECT_EQ(image.height, height);
  EXPECT_EQ(image.pitch, 4 * width);
  EXPECT_EQ(image.order, PixelOrder::RedFirst);
  const std::vector<std::uint8_t> expected = {
      255, 0,   188, 255, 0,   225, 0,   255,  // red 1.0 + blue 0.5; green 0.75 + negative blue
      255, 137, 0,   255, 188, 188, 188, 255,  // an HDR 4.0 red clipped; mid grey
  };
  EXPECT_EQ(out, expected);
}

TEST(HalfFloat, RefusesBuffersShorterThanTheirRows) {
  const HalfFloatToSrgb convert;
  std::vector<std::uint8_t> data(2 * 16 + 15);  // the last row is one byte short
  std::vector<std::uint8_t> out;
  EXPECT_EQ(convert.convert(data.data(), data.size(), 2, 2, 32, out).data, nullptr);
  EXPECT_EQ(convert.convert(data.data(), data.size(), 2, 1, 15, out).data, nullptr);  // pitch < row
  // The last row needs no padding after it.
  data.resize(32 + 16);
  EXPECT_NE(convert.convert(data.data(), data.size(), 2, 2, 32, out).data, nullptr);
  EXPECT_EQ(out.size(), 16u);
}

// On an HDR desktop SDR white sits above 1.0 (here 200 nits, 2.5): it must come out
// white and the greys beneath it as greys, not everything above 80 nits as white.
TEST(HalfFloat, TheDesktopsSdrWhiteIsThePicturesWhite) {
  struct Case {
    float white;
    std::uint16_t half;
    std::uint8_t srgb;
  };
  const Case cases[] = {
      {2.5f, 0x4100, 255},  // 2.5: SDR white
      {2.5f, 0x3D00, 188},  // 1.25: half of it
      {2.5f, 0x3900, 137},  // 0.625: a quarter
      {2.5f, 0x4500, 255},  // 5.0: HDR highlight, clipped
      {1.0f, 0x3D00, 255},  // the same 1.25 on an SDR desktop is above white
      {0.0f, 0x3800, 188},  // an unknown level reads as 1.0
  };
  for (const Case& c : cases) EXPECT_EQ(HalfFloatToSrgb(c.white)(c.half), c.srgb) << c.white << " " << c.half;
}

}  // namespace
}  // namespace talvoro
