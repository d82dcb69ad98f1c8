#include "capture/thumbnails.h"

#include "capture/grabs.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "fake_platform.h"
#include "frame_peer.h"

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

TEST(Thumbnails, DarkTestSamplesEvery24thPixelWith93PercentLimit) {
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

TEST(Thumbnails, WindowGrabFallsBackToTheScreenOnlyWhenItHelps) {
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

TEST(Thumbnails, GrabSizeRange) {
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

std::string unbase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

TEST(Thumbnails, ThumbnailSizes) {
  const std::tuple<std::uint32_t, std::uint32_t, int, int> cases[] = {
      {1920, 1080, 320, 180}, {8, 8, 8, 8}, {1080, 1920, 180, 320}, {7999, 100, 347, 4}};
  for (const auto& [w, h, tw, th] : cases) {
    const auto message = thumbnail_message(solid(w, h, 10, 20, 30), "window", "5");
    ASSERT_TRUE(message);
    const auto json = nlohmann::json::parse(*message);
    EXPECT_EQ(json["op"], "thumb");
    EXPECT_EQ(json["kind"], "window");
    const std::string jpeg = unbase64(json["image"]);
    // Height and width from the baseline frame header (FF C0).
    const auto sof = jpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    auto u16 = [&](std::size_t at) {
      return (static_cast<unsigned char>(jpeg[at]) << 8) | static_cast<unsigned char>(jpeg[at + 1]);
    };
    EXPECT_EQ(u16(sof + 7), tw) << w << "x" << h;
    EXPECT_EQ(u16(sof + 5), th) << w << "x" << h;
  }
  EXPECT_FALSE(thumbnail_message(solid(1, 100, 0, 0, 0), "window", "5"));
  EXPECT_FALSE(thumbnail_message(solid(721, 1, 0, 0, 0), "window", "5"));
}

// The client goes away while the third thumbnail is being made: its send fails and no
// further source is grabbed.
TEST(Thumbnails, ServeListStopsAtTheFirstFailedSend) {
  auto pair = socket_pair();
  ASSERT_TRUE(pair);
  Socket server = std::move(pair.value().first);
  Socket client = std::move(pair.value().second);
  client.set_receive_timeout(std::chrono::seconds(5));
  testing::FakePlatform p;
  for (WindowId id = 1; id <= 5; ++id) p.add(id, "W" + std::to_string(id));
  std::promise<void> client_gone;
  auto gone = client_gone.get_future().share();
  p.on_grab = [&](WindowId id) {
    if (id == 3) gone.wait();
  };
  auto served = std::async(std::launch::async, [&] {
    WsConnection conn(server);
    return serve_list(p, conn);
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::read_frame(client)) << i;  // reply + 2 thumbnails
  client.close();
  client_gone.set_value();
  EXPECT_TRUE(served.get().ok());
  EXPECT_EQ(p.grabs, 3);
}

}  // namespace
}  // namespace talvoro
