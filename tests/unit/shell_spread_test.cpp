#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "shell/spread.h"

namespace talvoro {
namespace {

struct Placement {
  std::int32_t left, top, width, height;
  bool operator==(const Placement&) const = default;
};

class FakeWindow : public SpreadWindow {
 public:
  ScreenRect rect{100, 50, 1600, 850};
  ScreenRect area{0, 0, 1920, 1040};
  std::string area_failure;
  std::string place_failure;
  std::vector<Placement> placed;

  Result<ScreenRect> outer_rect() override { return rect; }
  Result<ScreenRect> work_area() override {
    if (!area_failure.empty()) return fail(area_failure);
    return area;
  }
  Status place(std::int32_t l, std::int32_t t, std::int32_t w, std::int32_t h) override {
    if (!place_failure.empty()) return fail(place_failure);
    placed.push_back({l, t, w, h});
    rect = {l, t, l + w, t + h};
    return {};
  }
};

TEST(ShellSpread, SpreadThenRestorePutsTheWindowBack) {
  SpreadState state;
  FakeWindow w;
  auto first = toggle_maximize(state, w);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first.value());
  auto second = toggle_maximize(state, w);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.value());
  EXPECT_EQ(w.placed, (std::vector<Placement>{{0, 0, 1920, 1040}, {100, 50, 1500, 800}}));
  EXPECT_FALSE(state.saved.has_value());
}

// Under 1500 x 800 the window overhangs from the area's top-left corner; a restored
// rectangle below the minimum grows to it.
TEST(ShellSpread, NeverSmallerThanTheMinimum) {
  SpreadState state;
  FakeWindow w;
  w.rect = {10, 20, 1010, 620};
  w.area = {1920, 30, 1920 + 1280, 30 + 690};
  ASSERT_TRUE(toggle_maximize(state, w).ok());
  ASSERT_TRUE(toggle_maximize(state, w).ok());
  EXPECT_EQ(w.placed, (std::vector<Placement>{{1920, 30, 1500, 800}, {10, 20, 1500, 800}}));
}

TEST(ShellSpread, FailuresLeaveTheStateAsTheCommandSays) {
  for (const char* text : {"não achei o monitor", "não li a área da tela"}) {
    SpreadState state;
    FakeWindow w;
    w.area_failure = text;
    auto r = toggle_maximize(state, w);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
    EXPECT_FALSE(state.maxed);
    EXPECT_FALSE(state.saved.has_value());
    EXPECT_TRUE(w.placed.empty());
  }
  // A failed restore keeps `maxed` and has dropped the saved rectangle; the next call
  // restores nothing and reports false.
  SpreadState state;
  FakeWindow w;
  ASSERT_TRUE(toggle_maximize(state, w).ok());
  w.place_failure = "Operation not permitted (erro 1)";
  auto r = toggle_maximize(state, w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Operation not permitted (erro 1)");
  EXPECT_TRUE(state.maxed);
  EXPECT_FALSE(state.saved.has_value());
  w.place_failure.clear();
  auto again = toggle_maximize(state, w);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value());
  EXPECT_EQ(w.placed.size(), 1u);
}

// The desktop's work area spans every monitor; each monitor keeps its own part of it.
TEST(ShellSpread, MonitorWorkAreaIsTheMonitorCutByTheDesktopWorkArea) {
  struct Case {
    const char* what;
    ScreenRect monitor, desktop;
    std::optional<ScreenRect> want;
  };
  const ScreenRect left_monitor{0, 0, 1920, 1080};
  const ScreenRect right_monitor{1920, 0, 1920 + 1280, 1024};
  const Case cases[] = {
      {"a dock along the top of both", left_monitor, {0, 32, 3200, 1080}, ScreenRect{0, 32, 1920, 1080}},
      {"the other monitor, shorter", right_monitor, {0, 32, 3200, 1080}, ScreenRect{1920, 32, 3200, 1024}},
      {"a dock at the right edge of the desktop", right_monitor, {0, 0, 3150, 1080}, ScreenRect{1920, 0, 3150, 1024}},
      {"no dock", left_monitor, {0, 0, 3200, 1080}, left_monitor},
      {"an area that misses the monitor", right_monitor, {0, 0, 1920, 1080}, std::nullopt},
      {"an empty area", left_monitor, {10, 10, 10, 500}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(monitor_work_area(c.monitor, c.desktop), c.want) << c.what;
}

}  // namespace
}  // namespace talvoro
