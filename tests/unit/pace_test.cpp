// The share's pace: how much of a picture changed, the gate a client's rate sets, and the
// rate message read from the client.
#include "capture/pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "capture/frame_handler.h"
#include "fake_platform.h"

namespace talvoro {
namespace {

using namespace std::chrono_literals;

// Paints rows [0, rows) of `image` another colour; its padding bytes are left alone.
Image repaint_rows(Image image, std::uint32_t rows) {
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) image.pixels[(std::size_t{y} * image.width + x) * 4 + 1] ^= 0x55;
  }
  return image;
}

// Row `row`: one pixel in each run of 8 changed, at the run's last place.
Image one_pixel_per_run(Image image, std::uint32_t runs_row) {
  const std::uint32_t y = runs_row * 8;
  for (std::uint32_t x = 7; x < image.width; x += 8) image.pixels[(std::size_t{y} * image.width + x) * 4] ^= 1;
  return image;
}

Image with_padding(Image image, std::uint8_t value) {
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = value;
  return image;
}

TEST(ChangeSampler, SharesOfAPictureThatChanged) {
  const Image base = testing::solid(160, 80, 10, 20, 30);
  const struct {
    const char* what;
    Image next;
    double share;
  } cases[] = {
      {"the same picture", base, 0.0},
      {"only the padding byte differs", with_padding(base, 0xFF), 0.0},
      {"the top half repainted", repaint_rows(base, 40), 0.5},
      {"the top fifth repainted", repaint_rows(base, 16), 0.2},
      {"all of it repainted", repaint_rows(base, 80), 1.0},
      {"a single row between the sampled ones", repaint_rows(repaint_rows(base, 2), 1), 0.0},
      {"one pixel in each run of a sampled row", one_pixel_per_run(base, 3), 0.1},
      {"a new size", testing::solid(80, 80, 10, 20, 30), 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChangeSampler sampler;
    EXPECT_EQ(sampler.changed(base.view()), 1.0) << "the first picture is all new";
    EXPECT_DOUBLE_EQ(sampler.changed(c.next.view()), c.share);
  }
}

TEST(ChangeSampler, ComparesWithThePreviousPictureNotTheFirst) {
  const Image a = testing::solid(64, 64, 1, 2, 3);
  const Image b = testing::solid(64, 64, 9, 9, 9);
  ChangeSampler sampler;
  sampler.changed(a.view());
  EXPECT_EQ(sampler.changed(b.view()), 1.0);
  EXPECT_EQ(sampler.changed(b.view()), 0.0);
  EXPECT_EQ(sampler.changed(a.view()), 1.0);
}

// Moving is judged against a reference at least 100 ms older, and kept in between, so a
// slow pan that changes little from one picture to the next still counts.
TEST(ChangeSampler, MovingIsJudgedOverATenthOfASecond) {
  const Image a = testing::solid(64, 64, 1, 2, 3);
  const Image b = testing::solid(64, 64, 9, 9, 9);
  const Image small = testing::solid(32, 32, 9, 9, 9);
  const struct {
    std::chrono::milliseconds at;
    const Image* image;
    bool moving;
  } steps[] = {
      {0ms, &a, true},        // the first picture
      {40ms, &a, true},       // too soon: the last verdict
      {100ms, &a, false},     // the same as 100 ms before
      {150ms, &b, false},     // too soon again
      {200ms, &b, true},      // all changed since the reference
      {210ms, &small, true},  // a new size is judged at once
  };
  ChangeSampler sampler;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& step : steps) {
    EXPECT_EQ(sampler.moving(step.image->view(), t0 + step.at), step.moving) << "at " << step.at.count() << " ms";
  }
}

TEST(ChangeSampler, ShortOrEmptyImagesDoNotReadPastTheirEnd) {
  Image image = testing::solid(32, 32, 5, 5, 5);
  ChangeSampler sampler;
  SourceImage view = image.view();
  sampler.changed(view);
  view.length = 100;  // the rest unreadable: read as zero, never touched
  EXPECT_GT(sampler.changed(view), 0.0);
  EXPECT_EQ(sampler.changed(SourceImage{}), 1.0);
}

TEST(SharePace, ARateSetsTheGate) {
  const struct {
    int rate;
    std::chrono::microseconds gate;
  } cases[] = {
      {0, 16000us},  {-3, 16000us}, {1, 1000000us}, {10, 100000us}, {24, 41666us},
      {59, 16949us}, {60, 16000us}, {61, 16000us},  {500, 16000us},
  };
  for (const auto& c : cases) {
    SharePace pace;
    pace.set_rate(7);
    pace.set_rate(c.rate);
    EXPECT_EQ(pace.gate(), c.gate) << "rate " << c.rate;
  }
}

TEST(SharePace, CountsArePerTake) {
  SharePace pace;
  pace.count(true);
  pace.count(false);
  pace.count(true);
  auto counts = pace.take();
  EXPECT_EQ(counts.pictures, 3u);
  EXPECT_EQ(counts.moving, 2u);
  counts = pace.take();
  EXPECT_EQ(counts.pictures, 0u);
  EXPECT_EQ(counts.moving, 0u);
}

TEST(RateMessage, OnlyTheRateOpWithAWholeNumber) {
  const struct {
    const char* text;
    std::optional<int> rate;
  } cases[] = {
      {R"({"op":"rate","fps":24})", 24},
      {R"({"fps":0,"op":"rate"})", 0},
      {R"({"op":"rate","fps":100000000000})", 60},
      {R"({"op":"rate","fps":-1})", std::nullopt},
      {R"({"op":"rate","fps":24.5})", std::nullopt},
      {R"({"op":"rate","fps":"24"})", std::nullopt},
      {R"({"op":"rate"})", std::nullopt},
      {R"({"op":"list","fps":24})", std::nullopt},
      {R"([24])", std::nullopt},
      {R"({"op":"rate","fps":24)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rate_message(c.text), c.rate) << c.text;
}

// A handler with a pace opens its gate at the pace's interval, never faster than the plain
// 16 ms, and counts the pictures it made and those that mostly changed.
TEST(PacedFrameHandler, GateFollowsThePaceAndPicturesAreCounted) {
  auto pace = std::make_shared<SharePace>();
  const auto t0 = EngineClock::now();
  FrameHandler handler(std::make_shared<FrameChannel>(), VideoForm::Jpeg, pace, t0);
  ASSERT_TRUE(handler.open(t0));
  pace->set_rate(10);
  EXPECT_EQ(handler.until_open(t0), 100ms);
  EXPECT_FALSE(handler.open(t0 + 99ms));
  EXPECT_TRUE(handler.open(t0 + 100ms));
  pace->set_rate(0);
  EXPECT_FALSE(handler.open(t0 + 115ms));
  EXPECT_TRUE(handler.open(t0 + 116ms));

  auto channel = std::make_shared<FrameChannel>();
  FrameHandler counting(channel, VideoForm::Jpeg, pace, t0);
  pace->take();
  const Image still = testing::solid(64, 48, 10, 10, 10);
  const Image other = testing::solid(64, 48, 200, 10, 10);
  auto at = t0;
  for (const Image* image : {&still, &still, &other, &other}) {
    at += 1h;
    auto slot = counting.open(at);
    ASSERT_TRUE(slot);
    EXPECT_TRUE(counting.offer(std::move(*slot), image->view()));
    channel->try_receive();
  }
  // The first picture is all new, the second the same, the third all changed.
  const auto counts = pace->take();
  EXPECT_EQ(counts.pictures, 4u);
  EXPECT_EQ(counts.moving, 2u);
  // A picture dropped at a full channel is not one made.
  channel->try_send(Picture{{1}});
  auto slot = counting.open(at + 1h);
  ASSERT_TRUE(slot);
  EXPECT_FALSE(counting.offer(std::move(*slot), still.view()));
  EXPECT_EQ(pace->take().pictures, 0u);
}

}  // namespace
}  // namespace talvoro
