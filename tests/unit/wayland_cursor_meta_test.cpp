// The pointer's metadata as compositors write it, and as a broken or hostile one might:
// every offset and size is checked against the region before it is followed.
#include <gtest/gtest.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstring>
#include <vector>

#include "capture/wayland/cursor_meta.h"

using namespace talvoro::wayland;
using State = CursorMeta::State;

namespace {

constexpr std::uint32_t bitmap_at = sizeof(spa_meta_cursor);
constexpr std::uint32_t pixels_at = sizeof(spa_meta_bitmap);

// A region as a compositor fills it: the cursor, a bitmap header right after it and a
// w x h bitmap whose every pixel is `pixel` (4 bytes in the format's order).
struct Meta {
  spa_meta_cursor cursor{7, 0, {300, 200}, {2, 3}, bitmap_at};
  spa_meta_bitmap bitmap{SPA_VIDEO_FORMAT_RGBA, {4, 3}, 16, pixels_at};
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(4 * 3 * 4, 0);
  std::size_t size = 0;  // 0: exactly what the parts need

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out(sizeof cursor + sizeof bitmap + pixels.size());
    std::memcpy(out.data(), &cursor, sizeof cursor);
    std::memcpy(out.data() + sizeof cursor, &bitmap, sizeof bitmap);
    std::memcpy(out.data() + sizeof cursor + sizeof bitmap, pixels.data(), pixels.size());
    if (size) out.resize(size);
    return out;
  }
};

Meta with_pixel(std::uint32_t format, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Meta m;
  m.bitmap.format = format;
  for (std::size_t i = 0; i < m.pixels.size(); i += 4) {
    m.pixels[i] = a;
    m.pixels[i + 1] = b;
    m.pixels[i + 2] = c;
    m.pixels[i + 3] = d;
  }
  return m;
}

TEST(WaylandCursorMeta, ReadsTheShapeAndPlaceAndRefusesWhatDoesNotFitItsRegion) {
  struct Case {
    const char* name;
    Meta meta;
    State state;
    bool shape;
  };
  const auto edit = [](auto change) {
    Meta m = with_pixel(SPA_VIDEO_FORMAT_RGBA, 0x40, 0x20, 0x10, 0x80);
    change(m);
    return m;
  };
  const Case cases[] = {
      {"a whole pointer", edit([](Meta&) {}), State::Shown, true},
      {"a move without a new shape", edit([](Meta& m) { m.cursor.bitmap_offset = 0; }), State::Shown, false},
      {"a bitmap of format 0 brings no shape", edit([](Meta& m) { m.bitmap.format = 0; }), State::Shown, false},
      {"id 0: no pointer", edit([](Meta& m) { m.cursor.id = 0; }), State::Hidden, false},
      {"a zero-size bitmap hides the pointer", edit([](Meta& m) {
         m.bitmap.size = {0, 0};
       }),
       State::Hidden, false},
      {"no pixel data hides the pointer", edit([](Meta& m) { m.bitmap.offset = 0; }), State::Hidden, false},
      {"the last row needs no whole stride", edit([](Meta& m) {
         m.bitmap.stride = 20;
         m.pixels.assign(20 * 2 + 16, 0);
       }),
       State::Shown, true},
      // Each of these followed an offset or a size out of the region.
      {"bitmap header past the region", edit([](Meta& m) { m.cursor.bitmap_offset = 0x7fffff00; }), State::Unchanged,
       false},
      {"bitmap header cut by the region's end", edit([](Meta& m) { m.size = sizeof(spa_meta_cursor) + 8; }),
       State::Unchanged, false},
      {"pixels past the region", edit([](Meta& m) { m.bitmap.offset = 0xfffffff0; }), State::Unchanged, false},
      {"stride x height past the region", edit([](Meta& m) { m.bitmap.stride = 1 << 20; }), State::Unchanged, false},
      {"region shorter than its pixels", edit([](Meta& m) { m.size = sizeof(spa_meta_cursor) + pixels_at + 20; }),
       State::Unchanged, false},
      {"stride shorter than a row", edit([](Meta& m) { m.bitmap.stride = 12; }), State::Unchanged, false},
      {"negative stride", edit([](Meta& m) { m.bitmap.stride = -16; }), State::Unchanged, false},
      {"pixels inside the bitmap header", edit([](Meta& m) { m.bitmap.offset = 4; }), State::Unchanged, false},
      {"a huge bitmap", edit([](Meta& m) {
         m.bitmap.size = {100000, 100000};
       }),
       State::Unchanged, false},
      {"a format we do not read", edit([](Meta& m) { m.bitmap.format = SPA_VIDEO_FORMAT_I420; }), State::Unchanged,
       false},
      {"a region shorter than the cursor", edit([](Meta& m) { m.size = 8; }), State::Unchanged, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = c.meta.bytes();
    const CursorMeta read = read_cursor_meta(bytes);
    EXPECT_EQ(read.state, c.state);
    EXPECT_EQ(read.shape.has_value(), c.shape);
    if (c.state == State::Shown) {
      EXPECT_EQ(read.x, 300);
      EXPECT_EQ(read.y, 200);
    }
    if (c.shape) {
      EXPECT_EQ(read.shape->width, 4u);
      EXPECT_EQ(read.shape->height, 3u);
      EXPECT_EQ(read.hotspot_x, 2);
      EXPECT_EQ(read.hotspot_y, 3);
    }
  }
}

TEST(WaylandCursorMeta, PixelsAreTakenAsPremultipliedInEachByteOrder) {
  // Red 0x40, green 0x20, blue 0x10 at alpha 0x80, already premultiplied: kept as they are.
  const struct {
    std::uint32_t format;
    std::uint8_t bytes[4];
  } cases[] = {
      {SPA_VIDEO_FORMAT_RGBA, {0x40, 0x20, 0x10, 0x80}},
      {SPA_VIDEO_FORMAT_BGRA, {0x10, 0x20, 0x40, 0x80}},
      {SPA_VIDEO_FORMAT_ARGB, {0x80, 0x40, 0x20, 0x10}},
      {SPA_VIDEO_FORMAT_ABGR, {0x80, 0x10, 0x20, 0x40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const Meta meta = with_pixel(c.format, c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]);
    const std::vector<std::uint8_t> bytes = meta.bytes();
    const CursorMeta read = read_cursor_meta(bytes);
    ASSERT_TRUE(read.shape);
    ASSERT_EQ(read.shape->argb.size(), 12u);
    for (std::uint32_t pixel : read.shape->argb) EXPECT_EQ(pixel, 0x80402010u);
  }
}

}  // namespace
