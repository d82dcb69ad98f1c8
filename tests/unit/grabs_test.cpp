#include "capture/grabs.h"

#include <gtest/gtest.h>

#include "fake_platform.h"

namespace talvoro {
namespace {

using testing::solid;

// 100 sampled pixels (every 24th of 2400), `dark` of them black, the rest white.
Image sampled(int dark) {
  Image img = solid(2400, 1, 255, 255, 255);
  for (int i = 0; i < dark; ++i) {
    for (int c = 0; c < 3; ++c) img.pixels[static_cast<std::size_t>(i) * 96 + static_cast<std::size_t>(c)] = 11;
  }
  return img;
}

TEST(Grabs, DarkTestSamplesEvery24thPixelWith93PercentLimit) {
  EXPECT_TRUE(is_dark(sampled(93)));
  EXPECT_FALSE(is_dark(sampled(92)));
  Image off_sample = sampled(100);
  // A bright pixel between samples changes nothing; 12 is not dark.
  off_sample.pixels[4] = 255;
  EXPECT_TRUE(is_dark(off_sample));
  for (int i = 0; i < 8; ++i) off_sample.pixels[96 * static_cast<std::size_t>(i) + 1] = 12;
  EXPECT_FALSE(is_dark(off_sample));
  EXPECT_TRUE(is_dark(solid(8, 8, 0, 0, 0)));
}

TEST(Grabs, WindowGrabFallsBackToTheScreenOnlyWhenItHelps) {
  const Image bright = solid(8, 8, 200, 200, 200);
  const Image dark = solid(8, 8, 0, 0, 0);
  struct Case {
    const char* name;
    std::optional<Image> content, screen;
    std::optional<std::uint8_t> want;  // first byte of the picture, or no picture
  };
  const Image screen_bright = solid(8, 8, 100, 100, 100);
  const Case cases[] = {
      {"bright content", bright, screen_bright, 200},
      {"dark content, bright screen", dark, screen_bright, 100},
      {"dark content, dark screen", dark, solid(8, 8, 1, 1, 1), 0},
      {"dark content, no screen", dark, std::nullopt, 0},
      {"no content", std::nullopt, screen_bright, 100},
      {"no content, dark screen", std::nullopt, solid(8, 8, 1, 1, 1), 1},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::FakePlatform p;
    p.add(1, "A", {0, 0, 8, 8}).content = c.content;
    p.screen = c.screen;
    const auto got = window_image_grab(p, 1);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->pixels[0], *c.want) << c.name;
    }
  }
}

TEST(Grabs, GrabSizeRange) {
  const std::pair<Rect, bool> cases[] = {
      {{0, 0, 8, 8}, true},    {{0, 0, 7999, 100}, true},  {{0, 0, 8000, 100}, false},
      {{0, 0, 7, 100}, false}, {{0, 0, 100, 8000}, false},
  };
  for (const auto& [rect, ok] : cases) {
    testing::FakePlatform p;
    p.screen = solid(8, 8, 9, 9, 9);
    p.add(1, "A", rect);
    EXPECT_EQ(window_image_grab(p, 1).has_value(), ok) << rect.width << "x" << rect.height;
    EXPECT_EQ(screen_region_grab(p, rect).has_value(), ok);
  }
}

}  // namespace
}  // namespace talvoro
