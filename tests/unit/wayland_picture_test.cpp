// A buffer's picture as compositors send it: GNOME's window on a monitor-sized picture
// with its size in the crop, wlroots' output in its panel's orientation with the turn in
// the transform, and 10-bit outputs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capture/wayland/picture.h"

using namespace talvoro;
using namespace talvoro::wayland;

namespace {

// A w x h BGRx picture whose pixel (x, y) carries the id `1 + x + y * w` in its blue
// byte, rows `stride` apart (padding 0xEE).
std::vector<std::uint8_t> numbered(std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
  std::vector<std::uint8_t> bytes(std::size_t{stride} * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = bytes.data() + y * stride + x * 4;
      p[0] = static_cast<std::uint8_t>(1 + x + y * w);
      p[1] = p[2] = 0;
      p[3] = 0xFF;
    }
  }
  return bytes;
}

std::vector<std::vector<int>> rows(const SourceImage& image) {
  std::vector<std::vector<int>> out(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) out[y].push_back(image.data[y * image.pitch + x * 4]);
  }
  return out;
}

TEST(WaylandPicture, TheCropIsTheSourceWhenItIsARegionInsideThePictureAndSmaller) {
  struct Case {
    const char* name;
    std::optional<Region> crop;
    Region want;
  };
  const Region whole{0, 0, 1920, 1080};
  const Case cases[] = {
      {"none", std::nullopt, whole},
      {"GNOME's window at the top left", Region{0, 0, 250, 250}, Region{0, 0, 250, 250}},
      {"a region inside", Region{100, 50, 640, 480}, Region{100, 50, 640, 480}},
      {"the whole picture", whole, whole},
      {"no width", Region{0, 0, 0, 250}, whole},
      {"no height", Region{0, 0, 250, 0}, whole},
      {"wider than the picture", Region{0, 0, 1921, 100}, whole},
      {"running off the right", Region{1800, 0, 200, 100}, whole},
      {"running off the bottom", Region{0, 1000, 100, 81}, whole},
      {"starting past the picture", Region{5000, 0, 10, 10}, whole},
      {"sizes that wrap", Region{10, 10, 0xFFFFFFFFu, 0xFFFFFFFFu}, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible_region(c.crop, 1920, 1080), c.want);
  }
}

TEST(WaylandPicture, ACroppedPictureIsOnlyItsRegion) {
  const auto bytes = numbered(4, 3, 20);
  std::vector<std::uint8_t> out, scratch;
  const BufferPicture picture{bytes.data(), bytes.size(), 4, 3, 20, StreamFormat::BGRx};
  const SourceImage view = upright_picture(picture, Region{1, 1, 2, 2}, Transform::None, out, scratch);
  ASSERT_TRUE(view.data);
  EXPECT_EQ(rows(view), (std::vector<std::vector<int>>{{6, 7}, {10, 11}}));
  EXPECT_EQ(view.pitch, 8u);
}

// A 3 x 2 picture    1 2 3
//                    4 5 6    as the compositor sent it after each transform; the
// upright picture must be the same one, whichever it went through.
TEST(WaylandPicture, EachTransformIsUndone) {
  const std::vector<std::vector<int>> upright{{1, 2, 3}, {4, 5, 6}};
  // What each transform makes of it: a turn counter-clockwise, a mirror about the
  // vertical axis first for the flipped ones.
  const struct {
    Transform transform;
    std::uint32_t w, h;
    std::vector<int> sent;
  } cases[] = {
      {Transform::None, 3, 2, {1, 2, 3, 4, 5, 6}},       {Transform::Turn90, 2, 3, {3, 6, 2, 5, 1, 4}},
      {Transform::Turn180, 3, 2, {6, 5, 4, 3, 2, 1}},    {Transform::Turn270, 2, 3, {4, 1, 5, 2, 6, 3}},
      {Transform::Flipped, 3, 2, {3, 2, 1, 6, 5, 4}},    {Transform::Flipped90, 2, 3, {1, 4, 2, 5, 3, 6}},
      {Transform::Flipped180, 3, 2, {4, 5, 6, 1, 2, 3}}, {Transform::Flipped270, 2, 3, {6, 3, 5, 2, 4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.transform));
    std::vector<std::uint8_t> bytes(c.w * c.h * 4 + 4, 0);
    for (std::size_t i = 0; i < c.sent.size(); ++i) bytes[i * 4] = static_cast<std::uint8_t>(c.sent[i]);
    std::vector<std::uint8_t> out, scratch;
    const BufferPicture picture{bytes.data(), bytes.size(), c.w, c.h, c.w * 4, StreamFormat::RGBx};
    const SourceImage view = upright_picture(picture, Region{0, 0, c.w, c.h}, c.transform, out, scratch);
    ASSERT_TRUE(view.data);
    EXPECT_EQ(rows(view), upright);
    EXPECT_EQ(view.order, PixelOrder::RedFirst);
  }
}

TEST(WaylandPicture, TenBitPixelsBecomeEightBitBlueFirst) {
  // Red 0x3FF (full), green 0x200 (half), blue 0x004 (1 in 8 bits), alpha or padding 3.
  const std::uint32_t low_blue = 3u << 30 | 0x3FFu << 20 | 0x200u << 10 | 0x004u;
  const std::uint32_t low_red = 3u << 30 | 0x004u << 20 | 0x200u << 10 | 0x3FFu;
  for (const auto& [format, word] : {std::pair{StreamFormat::xRGB_210LE, low_blue},
                                     {StreamFormat::ARGB_210LE, low_blue},
                                     {StreamFormat::xBGR_210LE, low_red},
                                     {StreamFormat::ABGR_210LE, low_red}}) {
    SCOPED_TRACE(static_cast<int>(format));
    std::vector<std::uint8_t> bytes(2 * 4);
    std::memcpy(bytes.data(), &word, 4);
    std::memcpy(bytes.data() + 4, &word, 4);
    std::vector<std::uint8_t> out, scratch;
    const BufferPicture picture{bytes.data(), bytes.size(), 2, 1, 8, format};
    const SourceImage view = upright_picture(picture, Region{0, 0, 2, 1}, Transform::None, out, scratch);
    ASSERT_TRUE(view.data);
    EXPECT_EQ(view.order, PixelOrder::BlueFirst);
    EXPECT_EQ((std::vector<int>{view.data[0], view.data[1], view.data[2]}), (std::vector<int>{1, 0x80, 0xFF}));
  }
}

TEST(WaylandPicture, ABufferShorterThanItsPictureGivesNothing) {
  const auto bytes = numbered(4, 3, 16);
  std::vector<std::uint8_t> out, scratch;
  const struct {
    const char* name;
    BufferPicture picture;
    Region region;
  } cases[] = {
      {"rows past the end", {bytes.data(), bytes.size() - 1, 4, 3, 16, StreamFormat::BGRx}, {0, 0, 4, 3}},
      {"stride past the end", {bytes.data(), bytes.size(), 4, 3, 32, StreamFormat::BGRx}, {0, 0, 4, 3}},
      {"stride shorter than a row", {bytes.data(), bytes.size(), 4, 3, 8, StreamFormat::BGRx}, {0, 0, 4, 3}},
      {"region off the picture", {bytes.data(), bytes.size(), 4, 3, 16, StreamFormat::BGRx}, {2, 0, 3, 3}},
      {"no data", {nullptr, 0, 4, 3, 16, StreamFormat::BGRx}, {0, 0, 4, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(upright_picture(c.picture, c.region, Transform::Turn90, out, scratch).data);
  }
}

}  // namespace
