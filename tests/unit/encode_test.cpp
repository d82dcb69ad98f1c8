#include "capture/encode.h"

#include <gtest/gtest.h>

#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace talvoro {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// A 32-bit image whose pixel (x, y) has a colour derived from its position, so a
// wrong source pixel, a wrong byte order or a read of the row padding shows.
struct TestImage {
  std::uint32_t width, height, pitch;
  bool blue_first;
  std::vector<std::uint8_t> bytes;

  static Rgb colour(std::uint32_t x, std::uint32_t y) {
    return {static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 5 + 3),
            static_cast<std::uint8_t>(x ^ (y * 3))};
  }
  static constexpr Rgb poison{0xEE, 0x00, 0xEE};

  TestImage(std::uint32_t w, std::uint32_t h, std::uint32_t p = 0, bool bgr = true)
      : width(w), height(h), pitch(p ? p : 4 * w), blue_first(bgr), bytes(std::size_t{pitch} * h) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; 4 * x + 3 < pitch; ++x) {
        const Rgb c = x < w ? colour(x, y) : poison;
        std::uint8_t* px = &bytes[std::size_t{y} * pitch + 4 * x];
        px[0] = bgr ? c.b : c.r;
        px[1] = c.g;
        px[2] = bgr ? c.r : c.b;
        px[3] = x < w ? 0x5A : 0xEE;
      }
      // Any padding not a whole pixel wide is poisoned too.
      for (std::uint32_t i = 4 * (pitch / 4); i < pitch; ++i) bytes[std::size_t{y} * pitch + i] = 0xEE;
    }
  }
  SourceImage source() const {
    return {bytes.data(), bytes.size(), width,
            height,       pitch,        blue_first ? PixelOrder::BlueFirst : PixelOrder::RedFirst};
  }
};

Rgb pixel_at(const std::vector<std::uint8_t>& rgb, std::uint32_t out_width, std::uint32_t x, std::uint32_t y) {
  const std::size_t o = (std::size_t{y} * out_width + x) * 3;
  return {rgb[o], rgb[o + 1], rgb[o + 2]};
}

// Every output pixel must be the top-left source pixel of its d x d block.
void expect_decimated(const std::vector<std::uint8_t>& rgb, PictureSize size, std::uint32_t d) {
  ASSERT_EQ(rgb.size(), std::size_t{size.width} * size.height * 3);
  for (std::uint32_t y = 0; y < size.height; ++y)
    for (std::uint32_t x = 0; x < size.width; ++x)
      ASSERT_EQ(pixel_at(rgb, size.width, x, y), TestImage::colour(d * x, d * y))
          << "at " << x << "," << y << " d=" << d;
}

TEST(ScaleToRgb, SizesAndDivisors) {
  struct Case {
    std::uint32_t width, height, pitch, bound;
    PictureSize expected;
    std::uint32_t divisor;
  };
  const Case cases[] = {
      {3840, 2160, 0, video_bound, {1920, 1080}, 2},
      {2560, 1440, 0, video_bound, {1280, 720}, 2},
      {1920, 1080, 0, video_bound, {1920, 1080}, 1},
      {1921, 1080, 0, video_bound, {960, 540}, 2},
      {5120, 1440, 0, video_bound, {1706, 480}, 3},
      {1080, 1921, 0, video_bound, {540, 960}, 2},  // portrait: the height decides
      {1920, 1080, 0, thumbnail_bound, {320, 180}, 6},
      {2560, 1440, 0, thumbnail_bound, {320, 180}, 8},
      {1366, 768, 0, thumbnail_bound, {341, 192}, 4},
      {1280, 1024, 0, thumbnail_bound, {320, 256}, 4},
      {2, 2, 0, video_bound, {2, 2}, 1},
      // No picture: the divisor leaves a side below 2, or there is no real image.
      {3, 1921, 0, video_bound, {}, 0},
      {1, 100, 0, video_bound, {}, 0},
      {100, 1, 0, video_bound, {}, 0},
      {2, 2, 3, video_bound, {}, 0},
      {4000, 10, 0, thumbnail_bound, {}, 0},  // divisor 12 gives a height of 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " pitch " << c.pitch << " bound " << c.bound);
    // Pitch below 4 cannot hold a pixel: give it a buffer big enough anyway.
    TestImage image(c.width, c.height, c.pitch < 4 && c.pitch ? 4 * c.width : c.pitch);
    SourceImage source = image.source();
    if (c.pitch) source.pitch = c.pitch;
    std::vector<std::uint8_t> rgb(5, 0x77);
    const PictureSize got = scale_to_rgb(source, c.bound, rgb);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
    if (c.expected.empty()) {
      EXPECT_EQ(rgb, std::vector<std::uint8_t>(5, 0x77)) << "buffer must be left alone";
    } else {
      expect_decimated(rgb, got, c.divisor);
    }
  }
}

TEST(ScaleToRgb, HugeBoundWrapsToNoPictureInsteadOfFaulting) {
  const TestImage image(4, 4);
  std::vector<std::uint8_t> rgb;
  EXPECT_TRUE(scale_to_rgb(image.source(), 0xFFFFFFFDu, rgb).empty());  // 4+bound-1 wraps to 0
  EXPECT_TRUE(scale_to_rgb(image.source(), 0, rgb).empty());
  EXPECT_TRUE(rgb.empty());
}

// A texture's row pitch may exceed the pixels; the padding (poison) must never show.
TEST(ScaleToRgb, ReadsRowsAtThePitch) {
  for (std::uint32_t d : {1u, 2u, 3u}) {
    for (std::uint32_t extra : {4u, 6u, 64u}) {
      SCOPED_TRACE(testing::Message() << "d=" << d << " padding " << extra);
      const std::uint32_t w = 37 * d, h = 5 * d;  // odd width exercises the row tail
      const TestImage image(w, h, 4 * w + extra);
      std::vector<std::uint8_t> rgb;
      const PictureSize size = scale_to_rgb(image.source(), 37, rgb);
      ASSERT_EQ(size.width, 37u);
      expect_decimated(rgb, size, d);
    }
  }
}

TEST(ScaleToRgb, BlueFirstSwappedEqualsRedFirstAsIs) {
  for (std::uint32_t w : {1920u, 3840u, 53u}) {
    SCOPED_TRACE(w);
    const TestImage bgr(w, 64, 0, true), rgbx(w, 64, 0, false);
    std::vector<std::uint8_t> a, b;
    const PictureSize size = scale_to_rgb(bgr.source(), video_bound, a);
    scale_to_rgb(rgbx.source(), video_bound, b);
    EXPECT_EQ(a, b);
    expect_decimated(a, size, w / size.width);
  }
}

// The source may end before the last rows: whole pixels up to its end are still
// taken, the rest keep what the buffer held.
TEST(ScaleToRgb, SkipsPixelsPastTheSourceEnd) {
  const TestImage image(40, 4);
  const std::size_t last_row = 3 * 160;
  struct Case {
    std::size_t length;
    std::uint32_t pixels_in_last_row;
  };
  const Case cases[] = {
      {image.bytes.size(), 40},     {image.bytes.size() - 1, 40},  // only the last alpha byte is missing
      {image.bytes.size() - 2, 39},                                // the last red (blue-first) byte is missing
      {last_row + 4 * 20 + 3, 21},  {last_row + 2, 0},
      {last_row - 100, 0},  // the third row is cut as well
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // An exact-size copy, so a sanitizer build also sees any read past the end.
    const std::vector<std::uint8_t> cut(image.bytes.begin(),
                                        image.bytes.begin() + static_cast<std::ptrdiff_t>(c.length));
    SourceImage source = image.source();
    source.data = cut.data();
    source.length = c.length;
    std::vector<std::uint8_t> rgb(40 * 4 * 3, 0xAB);
    ASSERT_EQ(scale_to_rgb(source, video_bound, rgb).width, 40u);
    for (std::uint32_t y = 0; y < 4; ++y) {
      for (std::uint32_t x = 0; x < 40; ++x) {
        const bool present = (std::size_t{y} * 160 + 4 * x + 2) < c.length;
        const Rgb want = present ? TestImage::colour(x, y) : Rgb{0xAB, 0xAB, 0xAB};
        ASSERT_EQ(pixel_at(rgb, 40, x, y), want) << x << "," << y;
      }
    }
    const std::uint32_t written_last = [&] {
      std::uint32_t n = 0;
      while (n < 40 && pixel_at(rgb, 40, n, 3) == TestImage::colour(n, 3)) ++n;
      return n;
    }();
    EXPECT_EQ(written_last, c.pixels_in_last_row);
  }
}

// --- JPEG side -------------------------------------------------------------

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

struct DecodeTrap {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

bool decode(const std::vector<std::uint8_t>& jpeg, Decoded& out) {
  jpeg_decompress_struct d{};
  DecodeTrap trap{};
  d.err = jpeg_std_error(&trap.pub);
  trap.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<DecodeTrap*>(c->err)->jump, 1); };
  trap.pub.output_message = [](j_common_ptr) {};
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out.width = d.output_width;
  out.height = d.output_height;
  out.rgb.assign(std::size_t{out.width} * out.height * 3, 0);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.rgb.data() + std::size_t{d.output_scanline} * out.width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

struct Segment {
  std::uint8_t marker;
  std::vector<std::uint8_t> body;  // without the length field
};

// Splits a stream into its marker segments up to the first scan, then skips the
// entropy-coded data to the next real marker.
std::vector<Segment> segments(const std::vector<std::uint8_t>& j) {
  std::vector<Segment> out;
  std::size_t i = 0;
  while (i + 1 < j.size()) {
    if (j[i] != 0xFF) return out;  // malformed
    const std::uint8_t m = j[i + 1];
    i += 2;
    if (m == 0xD8 || m == 0xD9) {
      out.push_back({m, {}});
      continue;
    }
    if (i + 2 > j.size()) return out;
    const std::size_t len = (std::size_t{j[i]} << 8) | j[i + 1];
    if (len < 2 || i + len > j.size()) return out;
    out.push_back(
        {m, {j.begin() + static_cast<std::ptrdiff_t>(i + 2), j.begin() + static_cast<std::ptrdiff_t>(i + len)}});
    i += len;
    if (m == 0xDA) {
      while (i + 1 < j.size() && !(j[i] == 0xFF && j[i + 1] != 0x00 && (j[i + 1] < 0xD0 || j[i + 1] > 0xD7))) ++i;
    }
  }
  return out;
}

// A screen-like picture: flat panels, a gradient and sharp text-like strokes.
TestImage screen_like(std::uint32_t w, std::uint32_t h, bool bgr) {
  TestImage image(w, h, 0, bgr);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      Rgb c;
      if (x < w / 2)
        c = {200, 40, 30};  // flat red panel
      else if (y < h / 2)
        c = {static_cast<std::uint8_t>(x * 255 / w), 120, static_cast<std::uint8_t>(y * 255 / h)};
      else
        c = ((x / 3 + y / 5) % 4 == 0) ? Rgb{10, 10, 10} : Rgb{240, 240, 240};
      std::uint8_t* px = &image.bytes[(std::size_t{y} * w + x) * 4];
      px[0] = bgr ? c.b : c.r;
      px[1] = c.g;
      px[2] = bgr ? c.r : c.b;
    }
  }
  return image;
}

class EncodePicture : public testing::Test {
 protected:
  std::vector<std::uint8_t> rgb, jpeg;
};

TEST_F(EncodePicture, DecodesToTheScaledPicture) {
  struct Case {
    std::uint32_t width, height, bound;
    int quality;
    bool blue_first;
    PictureSize expected;
  };
  const Case cases[] = {
      {640, 360, video_bound, video_quality, true, {640, 360}},
      {642, 362, video_bound, video_quality, false, {642, 362}},  // not a multiple of 16
      {3840, 2160, video_bound, video_quality, true, {1920, 1080}},
      {1920, 1080, thumbnail_bound, thumbnail_quality, true, {320, 180}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " q" << c.quality);
    const TestImage image = screen_like(c.width, c.height, c.blue_first);
    ASSERT_TRUE(encode_picture(image.source(), c.bound, c.quality, rgb, jpeg));
    ASSERT_EQ(rgb.size(), std::size_t{c.expected.width} * c.expected.height * 3);
    Decoded out;
    ASSERT_TRUE(decode(jpeg, out));
    EXPECT_EQ(out.width, c.expected.width);
    EXPECT_EQ(out.height, c.expected.height);
    // Flat regions away from edges must keep their colour within JPEG error.
    const std::uint32_t ow = out.width, oh = out.height;
    const std::pair<std::uint32_t, std::uint32_t> probes[] = {{ow / 8, oh / 4}, {ow / 8, 3 * oh / 4}};
    for (const auto& [x, y] : probes) {
      const Rgb got = pixel_at(out.rgb, ow, x, y);
      EXPECT_NEAR(got.r, 200, 6);
      EXPECT_NEAR(got.g, 40, 6);
      EXPECT_NEAR(got.b, 30, 6);
    }
    // The gradient keeps its direction: red grows with x, blue with y.
    const Rgb left = pixel_at(out.rgb, ow, ow * 5 / 8, oh / 4);
    const Rgb right = pixel_at(out.rgb, ow, ow * 7 / 8, oh / 4);
    const Rgb top = pixel_at(out.rgb, ow, ow * 3 / 4, oh / 16);
    const Rgb lower = pixel_at(out.rgb, ow, ow * 3 / 4, oh * 7 / 16);
    EXPECT_GT(right.r, left.r + 40);
    EXPECT_GT(lower.b, top.b + 40);
    EXPECT_NEAR(left.g, 120, 8);
  }
}

TEST_F(EncodePicture, StreamLayout) {
  for (int quality : {video_quality, thumbnail_quality}) {
    SCOPED_TRACE(quality);
    const TestImage image = screen_like(200, 120, true);
    ASSERT_TRUE(encode_picture(image.source(), video_bound, quality, rgb, jpeg));
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);

    const std::vector<Segment> segs = segments(jpeg);
    std::vector<std::uint8_t> order;
    for (const Segment& s : segs) order.push_back(s.marker);
    // SOI, JFIF, two tables, frame, four Huffman tables, one scan, EOI; no DRI,
    // no other application segment, no progressive or extended frame.
    const std::vector<std::uint8_t> expected_order = {0xD8, 0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA, 0xD9};
    ASSERT_EQ(order, expected_order);

    const std::vector<std::uint8_t> jfif = {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
    EXPECT_EQ(segs[1].body, jfif);  // version 1.02, unit 0, density 1x1, no thumbnail

    const std::vector<std::uint8_t> frame = {8, 0, 120, 0, 200, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    EXPECT_EQ(segs[4].body, frame);  // 8-bit, 120 rows, 200 columns, Y 2x2, Cb/Cr 1x1

    const std::vector<std::uint8_t> scan = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    EXPECT_EQ(segs[9].body, scan);  // all three components interleaved, full spectrum

    // First row of each table, natural order; DQT stores zigzag order, in which
    // the first row sits at positions 0, 1, 5, 6, 14, 15, 27, 28.
    const std::array<int, 8> first_row = {0, 1, 5, 6, 14, 15, 27, 28};
    const std::array<std::uint8_t, 8> luma72 = {9, 6, 6, 9, 13, 22, 29, 34};
    const std::array<std::uint8_t, 8> luma58 = {13, 9, 8, 13, 20, 34, 43, 51};
    const std::array<std::uint8_t, 8> chroma72 = {10, 10, 13, 26, 55, 55, 55, 55};
    const std::array<std::uint8_t, 8> chroma58 = {14, 15, 20, 39, 83, 83, 83, 83};
    const auto& luma = quality == video_quality ? luma72 : luma58;
    const auto& chroma = quality == video_quality ? chroma72 : chroma58;
    for (int t = 0; t < 2; ++t) {
      const std::vector<std::uint8_t>& body = segs[2 + t].body;
      ASSERT_EQ(body.size(), 65u);
      EXPECT_EQ(body[0], t) << "8-bit table with id " << t;
      for (int i = 0; i < 8; ++i)
        EXPECT_EQ(body[1 + first_row[i]], (t == 0 ? luma : chroma)[i]) << "table " << t << " col " << i;
    }
    // Standard DC luma table: 12 symbols with code lengths 0,1,5,1,1,1,1,1,1.
    EXPECT_EQ(segs[5].body.size(), 1u + 16u + 12u);
  }
}

TEST_F(EncodePicture, BuffersTrackTheLatestPicture) {
  const TestImage large = screen_like(1920, 1080, true);
  const TestImage small = screen_like(64, 48, true);
  ASSERT_TRUE(encode_picture(large.source(), video_bound, video_quality, rgb, jpeg));
  const std::size_t capacity = jpeg.capacity();
  const std::uint8_t* storage = jpeg.data();

  ASSERT_TRUE(encode_picture(small.source(), video_bound, video_quality, rgb, jpeg));
  EXPECT_EQ(rgb.size(), 64u * 48u * 3u);
  EXPECT_EQ(jpeg.capacity(), capacity);
  EXPECT_EQ(jpeg.data(), storage);
  Decoded out;
  ASSERT_TRUE(decode(jpeg, out));  // the whole buffer is the small picture and nothing else
  EXPECT_EQ(out.width, 64u);
  EXPECT_EQ(out.height, 48u);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  std::size_t eoi = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) eoi += jpeg[i] == 0xFF && jpeg[i + 1] == 0xD9;
  EXPECT_EQ(eoi, 1u);

  // No picture: the stream is emptied but its storage stays.
  const TestImage thin(1, 48);
  EXPECT_FALSE(encode_picture(thin.source(), video_bound, video_quality, rgb, jpeg));
  EXPECT_TRUE(jpeg.empty());
  EXPECT_EQ(jpeg.capacity(), capacity);
  EXPECT_EQ(rgb.size(), 64u * 48u * 3u);
}

TEST_F(EncodePicture, GrowsAFreshBufferForANoisyPicture) {
  // Noise compresses badly, so the first guess at the size is too small.
  TestImage image(256, 256);
  std::uint32_t seed = 12345;
  for (std::uint8_t& b : image.bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  ASSERT_TRUE(encode_picture(image.source(), video_bound, 95, rgb, jpeg));
  EXPECT_GT(jpeg.size(), 65536u);
  Decoded out;
  ASSERT_TRUE(decode(jpeg, out));
  EXPECT_EQ(out.width, 256u);
}

TEST_F(EncodePicture, ShortSourceStillMakesAPicture) {
  const TestImage image = screen_like(320, 240, true);
  for (std::size_t length : {image.bytes.size() / 2, std::size_t{3}, std::size_t{0}}) {
    SCOPED_TRACE(length);
    SourceImage source = image.source();
    source.length = length;
    rgb.clear();
    ASSERT_TRUE(encode_picture(source, video_bound, video_quality, rgb, jpeg));
    Decoded out;
    ASSERT_TRUE(decode(jpeg, out));
    EXPECT_EQ(out.height, 240u);
    // Rows past the end were never there: a fresh buffer leaves them black.
    const Rgb bottom = pixel_at(out.rgb, 320, 40, 230);
    EXPECT_LT(bottom.r + bottom.g + bottom.b, 12);
  }
}

TEST_F(EncodePicture, LibraryFailureLeavesNothingToSend) {
  // Wider than a JPEG frame can describe: the library refuses it.
  const std::uint32_t w = 70000;
  TestImage image(w, 2);
  ASSERT_FALSE(encode_picture(image.source(), 100000, video_quality, rgb, jpeg));
  EXPECT_TRUE(jpeg.empty());
  expect_decimated(rgb, {w, 2}, 1);  // the scaled picture is still complete
  // The per-thread encoder recovers for the next picture.
  const TestImage small = screen_like(64, 48, true);
  ASSERT_TRUE(encode_picture(small.source(), video_bound, video_quality, rgb, jpeg));
  Decoded out;
  EXPECT_TRUE(decode(jpeg, out));
}

}  // namespace
}  // namespace talvoro
