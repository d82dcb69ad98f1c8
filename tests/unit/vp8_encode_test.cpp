#include "capture/vp8_encode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "capture/frame_handler.h"
#include "fake_platform.h"

namespace talvoro {
namespace {

using namespace std::chrono_literals;
using testing::solid;

struct Rgb {
  int r, g, b;
};

// BT.601 limited range from the textbook's real-valued form, not the fixed-point one.
struct Yuv {
  double y, u, v;
};
Yuv bt601(double r, double g, double b) {
  const double ey = 0.299 * r + 0.587 * g + 0.114 * b;
  return {16 + 219 * ey / 255, 128 + 224 * (b - ey) / 1.772 / 255, 128 + 224 * (r - ey) / 1.402 / 255};
}

Image solid_rgb(std::uint32_t w, std::uint32_t h, Rgb c) {
  return solid(w, h, static_cast<std::uint8_t>(c.b), static_cast<std::uint8_t>(c.g), static_cast<std::uint8_t>(c.r));
}

bool is_key(const std::vector<std::uint8_t>& frame) { return !frame.empty() && (frame[0] & 1) == 0; }

// libvpx's own decoder, fed the frames in the order a page gets them.
class Decoder {
 public:
  Decoder() { ok_ = vpx_codec_dec_init(&codec_, vpx_codec_vp8_dx(), nullptr, 0) == VPX_CODEC_OK; }
  ~Decoder() {
    if (ok_) vpx_codec_destroy(&codec_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The decoded picture, or null when the decoder refused the frame.
  const vpx_image_t* decode(const std::vector<std::uint8_t>& frame) {
    if (!ok_) return nullptr;
    if (vpx_codec_decode(&codec_, frame.data(), static_cast<unsigned>(frame.size()), nullptr, 0) != VPX_CODEC_OK) {
      return nullptr;
    }
    vpx_codec_iter_t iter = nullptr;
    return vpx_codec_get_frame(&codec_, &iter);
  }

 private:
  vpx_codec_ctx_t codec_{};
  bool ok_ = false;
};

// Every sample of each plane lies within `tolerance` of the colour's exact values.
void expect_colour(const vpx_image_t& img, Rgb c, double tolerance) {
  const Yuv want = bt601(c.r, c.g, c.b);
  const struct {
    int plane;
    double value;
    unsigned w, h;
  } planes[] = {
      {VPX_PLANE_Y, want.y, img.d_w, img.d_h},
      {VPX_PLANE_U, want.u, (img.d_w + 1) / 2, (img.d_h + 1) / 2},
      {VPX_PLANE_V, want.v, (img.d_w + 1) / 2, (img.d_h + 1) / 2},
  };
  for (const auto& p : planes) {
    double worst = 0;
    for (unsigned y = 0; y < p.h; ++y) {
      for (unsigned x = 0; x < p.w; ++x) {
        worst = std::max(worst, std::abs(img.planes[p.plane][y * img.stride[p.plane] + x] - p.value));
      }
    }
    EXPECT_LE(worst, tolerance) << "plane " << p.plane << " of " << c.r << "," << c.g << "," << c.b;
  }
}

const auto t0 = Vp8Encoder::Clock::time_point{} + 1h;

// One picture each from a fresh encoder: a key frame of the JPEG path's size with odd
// sides cut, whose decoded planes hold the colour's BT.601 limited range values.
TEST(Vp8Encoder, OnePictureDecodesToItsSizeAndColour) {
  const struct {
    Rgb colour;
    std::uint32_t width, height;
    std::uint32_t want_w, want_h;
    PixelOrder order = PixelOrder::BlueFirst;
  } cases[] = {
      {{0, 0, 0}, 64, 48, 64, 48},
      {{255, 255, 255}, 64, 48, 64, 48},
      {{255, 0, 0}, 33, 17, 32, 16},
      {{0, 255, 0}, 40, 31, 40, 30},
      {{0, 0, 255}, 17, 40, 16, 40},
      {{128, 128, 128}, 2, 2, 2, 2},
      {{20, 200, 120}, 3840, 2160, 1920, 1080},
      {{240, 180, 10}, 3841, 99, 1280, 32},
      // Red-first sources, unshrunk and shrunk: the two conversions read the order.
      {{255, 0, 0}, 64, 48, 64, 48, PixelOrder::RedFirst},
      {{20, 200, 120}, 3840, 2160, 1920, 1080, PixelOrder::RedFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.colour.r << "," << c.colour.g << "," << c.colour.b << " " << c.width << "x"
                                      << c.height);
    const bool red_first = c.order == PixelOrder::RedFirst;
    const Rgb bytes = red_first ? Rgb{c.colour.b, c.colour.g, c.colour.r} : c.colour;
    const Image image = solid_rgb(c.width, c.height, bytes);
    SourceImage view = image.view();
    view.order = c.order;
    Vp8Encoder encoder;
    std::vector<std::uint8_t> rgb, frame;
    ASSERT_TRUE(encoder.encode(view, video_bound, t0, rgb, frame));
    ASSERT_TRUE(is_key(frame));
    // The key frame's header gives the size: start code, then 14-bit sides.
    ASSERT_GE(frame.size(), 10u);
    EXPECT_EQ(frame[3], 0x9d);
    EXPECT_EQ(frame[4], 0x01);
    EXPECT_EQ(frame[5], 0x2a);
    EXPECT_EQ((frame[6] | frame[7] << 8) & 0x3fff, c.want_w);
    EXPECT_EQ((frame[8] | frame[9] << 8) & 0x3fff, c.want_h);
    Decoder decoder;
    const vpx_image_t* img = decoder.decode(frame);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->d_w, c.want_w);
    EXPECT_EQ(img->d_h, c.want_h);
    expect_colour(*img, c.colour, 3.0);
  }
}

// Nothing to send where the JPEG path makes no picture either.
TEST(Vp8Encoder, NoPictureMeansNoFrame) {
  const Image thin = solid_rgb(1, 600, {10, 20, 30});
  Vp8Encoder encoder;
  std::vector<std::uint8_t> rgb, frame{1, 2, 3};
  EXPECT_FALSE(encoder.encode(thin.view(), video_bound, t0, rgb, frame));
  EXPECT_TRUE(frame.empty());
  // The encoder still starts cleanly with a key frame afterwards.
  const Image image = solid_rgb(16, 16, {10, 20, 30});
  ASSERT_TRUE(encoder.encode(image.view(), video_bound, t0 + 16ms, rgb, frame));
  EXPECT_TRUE(is_key(frame));
}

// One encoder's run, decoded by one decoder as a page does: key frames exactly at the
// first picture, at each size change and once 3 s passed since the last key frame;
// every frame decodes to its picture's size and colour.
TEST(Vp8Encoder, KeyFramesAtTheStartASizeChangeAndEveryThreeSeconds) {
  const struct {
    std::chrono::milliseconds at;
    std::uint32_t width, height;
    Rgb colour;
    bool key;
  } steps[] = {
      {0ms, 64, 48, {200, 40, 40}, true},     {16ms, 64, 48, {40, 200, 40}, false},
      {33ms, 65, 49, {40, 200, 40}, false},  // the same even size: no new key frame
      {50ms, 80, 40, {40, 40, 200}, true},   // a new size
      {66ms, 80, 40, {250, 250, 250}, false}, {3049ms, 80, 40, {10, 10, 10}, false},
      {3050ms, 80, 40, {10, 10, 10}, true},  // 3 s after the last key frame
      {3066ms, 80, 40, {128, 64, 32}, false}, {6049ms, 80, 40, {128, 64, 32}, false},
      {6050ms, 80, 40, {60, 90, 120}, true},  {6100ms, 64, 48, {60, 90, 120}, true},
  };
  Vp8Encoder encoder;
  Decoder decoder;
  std::vector<std::uint8_t> rgb, frame;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "at " << s.at.count() << " ms");
    const Image image = solid_rgb(s.width, s.height, s.colour);
    ASSERT_TRUE(encoder.encode(image.view(), video_bound, t0 + s.at, rgb, frame));
    EXPECT_EQ(is_key(frame), s.key);
    const vpx_image_t* img = decoder.decode(frame);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->d_w, s.width & ~1u);
    EXPECT_EQ(img->d_h, s.height & ~1u);
    expect_colour(*img, s.colour, 4.0);
  }
}

// The conversion per pixel: luma per pixel, chroma the mean of each 2x2 block, read
// from rows the scaled picture's width apart even where the odd last column is cut.
TEST(Vp8Encoder, ConversionIsBt601LimitedRangeWithBlockMeanChroma) {
  const std::uint32_t rgb_width = 5;
  const PictureSize size{4, 4};
  std::vector<std::uint8_t> rgb(rgb_width * 5 * 3);
  auto colour = [](std::uint32_t x, std::uint32_t y) {
    return Rgb{static_cast<int>((x * 53 + y * 17) % 256), static_cast<int>((x * 29 + y * 91 + 40) % 256),
               static_cast<int>((255 - x * 61 - y * 7) % 256)};
  };
  for (std::uint32_t y = 0; y < 5; ++y) {
    for (std::uint32_t x = 0; x < rgb_width; ++x) {
      const Rgb c = colour(x, y);
      std::uint8_t* p = &rgb[(y * rgb_width + x) * 3];
      p[0] = static_cast<std::uint8_t>(c.r);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.b);
    }
  }
  std::vector<std::uint8_t> out(4 * 4 * 3 / 2, 0xEE);
  rgb_to_i420(rgb.data(), rgb_width, size, out.data());
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      const Rgb c = colour(x, y);
      EXPECT_NEAR(out[y * 4 + x], bt601(c.r, c.g, c.b).y, 1.0) << x << "," << y;
    }
  }
  for (std::uint32_t cy = 0; cy < 2; ++cy) {
    for (std::uint32_t cx = 0; cx < 2; ++cx) {
      double r = 0, g = 0, b = 0;
      for (std::uint32_t y = 2 * cy; y < 2 * cy + 2; ++y) {
        for (std::uint32_t x = 2 * cx; x < 2 * cx + 2; ++x) {
          r += colour(x, y).r;
          g += colour(x, y).g;
          b += colour(x, y).b;
        }
      }
      const Yuv want = bt601(r / 4, g / 4, b / 4);
      EXPECT_NEAR(out[16 + cy * 2 + cx], want.u, 1.0) << cx << "," << cy;
      EXPECT_NEAR(out[20 + cy * 2 + cx], want.v, 1.0) << cx << "," << cy;
    }
  }
}

// A frame handler of one form on a channel of its own; pictures are offered at times after its start.
struct HandlerKit {
  explicit HandlerKit(VideoForm form) : handler(channel, form, start) {}
  bool offer(const Image& image, std::chrono::milliseconds at) {
    auto slot = handler.open(start + at);
    return slot && handler.offer(std::move(*slot), image.view());
  }
  std::shared_ptr<FrameChannel> channel = std::make_shared<FrameChannel>();
  EngineClock::time_point start = EngineClock::now();
  FrameHandler handler;
};

// A VP8 share's first picture is a JPEG, made at once; the VP8 frames start with a key
// frame at the next picture. A full channel means the picture is not encoded at all: the
// next frame the page gets builds on the frame it already has, so it decodes to its own
// colour (had the skipped picture been encoded and dropped, the page would add the next
// frame's change to the wrong reference).
TEST(Vp8FrameHandler, FirstPictureJpegWithItsKeyFrameAfterThenAFullChannelSkipsTheEncodeAndLeavesNoGap) {
  HandlerKit kit(VideoForm::Vp8);
  const Image grey = solid_rgb(64, 48, {128, 128, 128});
  const Image red = solid_rgb(64, 48, {220, 30, 30});
  const Image green = solid_rgb(64, 48, {30, 220, 30});
  const Image blue = solid_rgb(64, 48, {30, 30, 220});
  Decoder decoder;

  // A still source offers one picture: the JPEG goes first, the key frame of the same
  // picture once the session took it.
  std::optional<Picture> jpeg;
  std::optional<Picture> key;
  std::thread session([&] {
    jpeg = kit.channel->receive_for(5s);
    key = kit.channel->receive_for(5s);
  });
  const bool offered = kit.offer(grey, 0ms);
  session.join();
  ASSERT_TRUE(offered);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->form, VideoForm::Jpeg);
  ASSERT_GE(jpeg->bytes.size(), 2u);
  EXPECT_EQ(jpeg->bytes[0], 0xFF);  // the SOI marker
  EXPECT_EQ(jpeg->bytes[1], 0xD8);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->form, VideoForm::Vp8);
  EXPECT_TRUE(is_key(key->bytes));
  const vpx_image_t* shown = decoder.decode(key->bytes);
  ASSERT_NE(shown, nullptr);
  expect_colour(*shown, {128, 128, 128}, 4.0);

  ASSERT_TRUE(kit.offer(red, 20ms));
  EXPECT_FALSE(kit.offer(green, 40ms));  // the red frame still waits in the channel
  auto first = kit.channel->try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->form, VideoForm::Vp8);
  EXPECT_FALSE(is_key(first->bytes));
  ASSERT_NE(decoder.decode(first->bytes), nullptr);

  ASSERT_TRUE(kit.offer(blue, 60ms));
  auto second = kit.channel->try_receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->form, VideoForm::Vp8);
  EXPECT_FALSE(is_key(second->bytes));
  const vpx_image_t* img = decoder.decode(second->bytes);
  ASSERT_NE(img, nullptr);
  expect_colour(*img, {30, 30, 220}, 4.0);
}

// ---- the raw I420 form ----------------------------------------------------------------------

// Four quadrants of their own colours, rows `pitch` bytes apart (padding filled with a colour
// of its own, which must never show), in memory order `order`.
struct Quadrants {
  std::vector<std::uint8_t> bytes;
  SourceImage view;
};
constexpr Rgb quadrant_colours[4] = {{230, 30, 30}, {30, 200, 60}, {40, 50, 220}, {250, 250, 240}};
Quadrants quadrants(std::uint32_t w, std::uint32_t h, std::uint32_t pitch, PixelOrder order) {
  Quadrants q;
  q.bytes.assign(std::size_t{pitch} * h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < pitch / 4; ++x) {
      const Rgb c = x >= w ? Rgb{255, 0, 255} : quadrant_colours[(y >= h / 2) * 2 + (x >= w / 2)];
      std::uint8_t* p = &q.bytes[std::size_t{y} * pitch + x * 4];
      const bool red_first = order == PixelOrder::RedFirst;
      p[0] = static_cast<std::uint8_t>(red_first ? c.r : c.b);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(red_first ? c.b : c.r);
    }
  }
  q.view = SourceImage{q.bytes.data(), q.bytes.size(), w, h, pitch, order};
  return q;
}

// The message after the tag: the sent size in its header, the three planes right after it
// with nothing more, and in each plane every quadrant's centre of its own colour; odd sides
// cut by one, larger pictures shrunk as the JPEG path does, source padding never read.
TEST(I420Picture, HeaderPlanesAndColoursAtTheSentSize) {
  const struct {
    std::uint32_t width, height, pitch_pad;
    std::uint32_t want_w, want_h;
    PixelOrder order = PixelOrder::BlueFirst;
  } cases[] = {
      {64, 48, 0, 64, 48},
      {65, 49, 0, 64, 48},
      {33, 18, 12, 32, 18},
      {1280, 720, 0, 1280, 720},
      {1280, 720, 64, 1280, 720, PixelOrder::RedFirst},
      {1919, 1081, 0, 1918, 1080},
      {3840, 2160, 0, 1920, 1080},
      {3841, 99, 0, 1280, 32},
      {3840, 2160, 0, 1920, 1080, PixelOrder::RedFirst},
      {300, 4000, 16, 100, 1332},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " pad " << c.pitch_pad
                                      << (c.order == PixelOrder::RedFirst ? " red first" : ""));
    const Quadrants src = quadrants(c.width, c.height, c.width * 4 + c.pitch_pad, c.order);
    std::vector<std::uint8_t> rgb, out{9, 9};
    ASSERT_TRUE(i420_picture(src.view, video_bound, rgb, out));
    const std::size_t luma = std::size_t{c.want_w} * c.want_h;
    ASSERT_EQ(out.size(), i420_header_size + luma + 2 * (luma / 4));
    EXPECT_EQ(out[0] | out[1] << 8, c.want_w);
    EXPECT_EQ(out[2] | out[3] << 8, c.want_h);
    const std::uint8_t* y_plane = out.data() + i420_header_size;
    const std::uint8_t* u_plane = y_plane + luma;
    const std::uint8_t* v_plane = u_plane + luma / 4;
    for (int q = 0; q < 4; ++q) {
      const std::uint32_t x = c.want_w / 4 + (q % 2) * (c.want_w / 2);
      const std::uint32_t y = c.want_h / 4 + (q / 2) * (c.want_h / 2);
      const Rgb colour = quadrant_colours[q];
      const Yuv want = bt601(colour.r, colour.g, colour.b);
      const std::size_t chroma = std::size_t{y / 2} * (c.want_w / 2) + x / 2;
      EXPECT_NEAR(y_plane[std::size_t{y} * c.want_w + x], want.y, 2.0) << "quadrant " << q;
      EXPECT_NEAR(u_plane[chroma], want.u, 2.0) << "quadrant " << q;
      EXPECT_NEAR(v_plane[chroma], want.v, 2.0) << "quadrant " << q;
    }
  }
}

// No picture where the JPEG path makes none either, and nothing left of an earlier one.
TEST(I420Picture, TooSmallOrMissingPicturesGiveNothing) {
  const Image thin = solid_rgb(1, 600, {10, 20, 30});
  const Image flat = solid_rgb(700, 1, {10, 20, 30});
  for (const SourceImage& view : {thin.view(), flat.view(), SourceImage{}}) {
    std::vector<std::uint8_t> rgb, out{1, 2, 3};
    EXPECT_FALSE(i420_picture(view, video_bound, rgb, out));
    EXPECT_TRUE(out.empty());
  }
}

// Every raw picture goes out as it is made, the first one too (no JPEG before it); a full
// channel drops the picture before it is converted, and the one waiting stays whole.
TEST(I420FrameHandler, EveryPictureRawAndAFullChannelKeepsTheWaitingOne) {
  HandlerKit kit(VideoForm::I420);
  const Image red = solid_rgb(66, 40, {220, 30, 30});
  const Image blue = solid_rgb(66, 40, {30, 30, 220});
  auto expect_raw = [](const std::optional<Picture>& p, Rgb colour) {
    ASSERT_TRUE(p);
    EXPECT_EQ(p->form, VideoForm::I420);
    ASSERT_EQ(p->bytes.size(), i420_header_size + 66 * 40 * 3 / 2);
    EXPECT_NEAR(p->bytes[i420_header_size + 66 * 20 + 33], bt601(colour.r, colour.g, colour.b).y, 2.0);
  };
  ASSERT_TRUE(kit.offer(red, 0ms));
  EXPECT_FALSE(kit.offer(blue, 20ms));
  expect_raw(kit.channel->try_receive(), {220, 30, 30});
  ASSERT_TRUE(kit.offer(blue, 40ms));
  expect_raw(kit.channel->try_receive(), {30, 30, 220});
  EXPECT_FALSE(kit.channel->try_receive());
}

}  // namespace
}  // namespace talvoro
