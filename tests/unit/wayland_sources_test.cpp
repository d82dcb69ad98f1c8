// The Wayland port's listing facts through the core's listing rules, and the restore
// token file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "capture/sources.h"
#include "capture/wayland/sources.h"

namespace fs = std::filesystem;
using namespace talvoro;
using namespace talvoro::wayland;

namespace {

class WaylandSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvoro-wayland-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    tokens_ = std::make_shared<RestoreTokens>(dir_ / "screencast-restore.json");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Sources> sources(std::optional<std::uint32_t> types) {
    return make_sources(
        [types]() -> Result<PortalOffer> {
          if (!types) return fail("org.freedesktop.portal.Desktop was not provided by any .service files");
          return PortalOffer{4, *types, cursor_embedded};
        },
        tokens_, pictures_);
  }

  void write(const std::string& bytes) { std::ofstream(tokens_->file(), std::ios::binary) << bytes; }

  fs::path dir_;
  std::shared_ptr<RestoreTokens> tokens_;
  std::shared_ptr<LastPictures> pictures_ = std::make_shared<LastPictures>();
};

TEST_F(WaylandSourcesTest, ListsOneEntryPerOfferedKindAndOneForEachKeptToken) {
  // The entries that open the system's chooser say so, for the picker.
  const nlohmann::json monitor_ask = {{"asks", true}, {"id", "1"}, {"name", monitor_ask_label}};
  const nlohmann::json monitor_restored = {{"id", "2"}, {"name", monitor_restored_label}};
  const nlohmann::json window_ask = {{"asks", true}, {"id", "1"}, {"process", ""}, {"title", window_ask_label}};
  const nlohmann::json window_restored = {{"id", "2"}, {"process", ""}, {"title", window_restored_label}};
  struct Case {
    const char* name;
    std::optional<std::uint32_t> types;
    bool monitor_token;
    bool window_token;
    nlohmann::json monitors;
    nlohmann::json windows;
  };
  const Case cases[] = {
      {"monitors only", source_monitor, false, false, {monitor_ask}, nlohmann::json::array()},
      {"both kinds", source_monitor | source_window, false, false, {monitor_ask}, {window_ask}},
      {"both with tokens",
       source_monitor | source_window,
       true,
       true,
       {monitor_ask, monitor_restored},
       {window_ask, window_restored}},
      // A token for a kind the portal no longer offers lists nothing of that kind.
      {"window token, monitors only", source_monitor, false, true, {monitor_ask}, nlohmann::json::array()},
      {"no portal", std::nullopt, true, true, nlohmann::json::array(), nlohmann::json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tokens_->keep(source_monitor, c.monitor_token ? "m-token" : ""));
    ASSERT_TRUE(tokens_->keep(source_window, c.window_token ? "w-token" : ""));
    auto platform = sources(c.types);
    const SourceList list = enumerate_sources(*platform);
    const auto reply = nlohmann::json::parse(list.reply);
    EXPECT_EQ(reply["monitors"], c.monitors);
    EXPECT_EQ(reply["windows"], c.windows);
  }
}

TEST_F(WaylandSourcesTest, WindowEntriesHaveNoProgramSoTheirSharesHaveNoSound) {
  ASSERT_TRUE(tokens_->keep(source_window, "w-token"));
  auto platform = sources(source_monitor | source_window);
  for (std::uint64_t id : {ask_source, restored_source}) {
    auto window = find_candidate_window(*platform, id);
    ASSERT_TRUE(window);
    ASSERT_TRUE(window.value());
    EXPECT_EQ(platform->window_facts(*window.value())->process_id, 0u);
  }
  auto gone = find_candidate_window(*platform, 3);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone.value());
}

TEST_F(WaylandSourcesTest, OnlyTheRestoredMonitorShowsTheLastPictureAsItsThumbnail) {
  ASSERT_TRUE(tokens_->keep(source_monitor, "m-token"));
  auto platform = sources(source_monitor);
  // A red-first picture with padded rows, as a stream may give it.
  std::vector<std::uint8_t> pixels(2 * 16 * 4 + 8, 0);
  for (std::size_t at = 0; at < 16 * 4; at += 4) {
    pixels[at] = 200;  // red
    pixels[at + 2] = 10;
  }
  pictures_->keep(source_monitor, SourceImage{pixels.data(), pixels.size(), 8, 2, 36, PixelOrder::RedFirst});
  const auto monitors = platform->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_FALSE(platform->grab_screen(monitors.value()[0].rect)) << "the entry that asks has no picture";
  const auto thumb = platform->grab_screen(monitors.value()[1].rect);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 8u);
  EXPECT_EQ(thumb->height, 2u);
  ASSERT_EQ(thumb->pixels.size(), 8u * 2 * 4);
  EXPECT_EQ(thumb->pixels[0], 10);   // blue first
  EXPECT_EQ(thumb->pixels[2], 200);  // red third
}

TEST_F(WaylandSourcesTest, RestoreTokensLiveInTheirOwnFileAndBadContentReadsAsNone) {
  EXPECT_EQ(tokens_->token(source_monitor), "") << "no file";
  ASSERT_TRUE(tokens_->keep(source_monitor, "m1"));
  ASSERT_TRUE(tokens_->keep(source_window, "w1"));
  EXPECT_EQ(tokens_->token(source_monitor), "m1");
  ASSERT_TRUE(tokens_->keep(source_monitor, ""));
  EXPECT_EQ(tokens_->token(source_monitor), "") << "an empty token forgets";
  EXPECT_EQ(tokens_->token(source_window), "w1") << "the other kind stays";

  const struct {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"not JSON", "{\"monitor\": \"m"},
      {"not an object", "[\"m\"]"},
      {"not a string", "{\"monitor\": 7}"},
      {"not UTF-8", "{\"monitor\": \"\\udc80\"}"},
      {"too long", "{\"monitor\": \"" + std::string(5000, 'x') + "\"}"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    write(b.bytes);
    EXPECT_EQ(tokens_->token(source_monitor), "");
  }
  // The next keep replaces what was not ours.
  write("garbage");
  ASSERT_TRUE(tokens_->keep(source_monitor, "m2"));
  EXPECT_EQ(tokens_->token(source_monitor), "m2");
}

TEST_F(WaylandSourcesTest, AKeptChoiceIsTakenOnceAndItsEntryGoesWithIt) {
  // The portal forgets a token once a SelectSources carries it: taken for a share, it is
  // listed no more unless that share's Start gives a new one.
  ASSERT_TRUE(tokens_->keep(source_monitor, "m1"));
  ASSERT_TRUE(tokens_->keep(source_window, "w1"));
  auto platform = sources(source_monitor | source_window);
  EXPECT_EQ(tokens_->take(source_monitor), "m1");
  EXPECT_EQ(tokens_->take(source_monitor), "") << "used once";
  EXPECT_EQ(tokens_->token(source_window), "w1") << "the other kind stays";
  const auto reply = nlohmann::json::parse(enumerate_sources(*platform).reply);
  EXPECT_EQ(reply["monitors"].size(), 1u) << reply.dump();
  ASSERT_TRUE(tokens_->keep(source_monitor, "m2"));
  EXPECT_EQ(tokens_->token(source_monitor), "m2") << "the Start's new token is the next share's";
}

TEST_F(WaylandSourcesTest, AFailedWriteOfTheTokensIsReturned) {
  fs::create_directories(tokens_->file());  // a folder where the file should be
  EXPECT_FALSE(tokens_->keep(source_monitor, "m1"));
  EXPECT_EQ(tokens_->take(source_monitor), "");
}

TEST(WaylandCursorMode, EmbeddedWhereOfferedElseMetadataElseHidden) {
  EXPECT_EQ(choose_cursor_mode(cursor_hidden | cursor_embedded | cursor_metadata), cursor_embedded);
  EXPECT_EQ(choose_cursor_mode(cursor_hidden | cursor_metadata), cursor_metadata);
  EXPECT_EQ(choose_cursor_mode(cursor_hidden), cursor_hidden);
  EXPECT_EQ(choose_cursor_mode(0), 0u);
}

}  // namespace
