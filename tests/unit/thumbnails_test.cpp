/*
 * Checks thumbnail messages from the outside: the size test parses the JSON, decodes its base64
 * image and reads the sides from the JPEG header. The serving test runs the list on a second
 * thread over a socket pair and times the client's departure between two sends.
 */
#include "capture/thumbnails.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "fake_platform.h"
#include "frame_peer.h"

namespace talvoro {
namespace {

using testing::solid;

// Gathers 6 bits per character and emits a byte once 8 are held; bits left at the padding are
// dropped, so "TWE=" gives 18 bits, two bytes and 2 spare.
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
  // The shrunk sizes fit a whole divisor with fractions dropped: 7999x100 over 23 gives 347x4.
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
      // Plain char may be signed: the low byte of 180 is 0xB4 and would turn negative without the
      // cast.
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
  // Holds the third grab until the client has closed, so that thumbnail's send must meet a closed
  // socket.
  p.on_grab = [&](WindowId id) {
    if (id == 3) gone.wait();
  };
  auto served = std::async(std::launch::async, [&] {
    WsConnection conn(server);
    return serve_list(p, conn);
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::read_frame(client)) << i;  // reply + 2 thumbnails
  client.close();
  // Released only after the close; the other order would let the third send succeed.
  client_gone.set_value();
  // A client that leaves is a normal end, not an error.
  EXPECT_TRUE(served.get().ok());
  EXPECT_EQ(p.grabs, 3);
}

}  // namespace
}  // namespace talvoro
