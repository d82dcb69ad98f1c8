/*
 * Runs two startup helpers over tables of input and expected result: one reads the program's
 * arguments to decide whether the window starts visible, the other adds site isolation to the web
 * engine's flag string.
 */
#include <gtest/gtest.h>

#include "shell/startup.h"

namespace talvoro {
namespace {

TEST(ShellStartup, OnlyTheExactFlagStartsHidden) {
  struct Case {
    std::vector<std::string> args;
    bool visible;
  } cases[] = {
      {{}, true},
      {{"--minimizado"}, false},
      {{"x", "--minimizado", "y"}, false},
      {{"--Minimizado"}, true},
      {{"--minimizado "}, true},
      {{" --minimizado"}, true},
      {{"--minimizado=1"}, true},
      {{"-minimizado"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(start_visible(c.args), c.visible) << ::testing::PrintToString(c.args);
}

// The flag is matched as a whole word: present already, it is not added twice, while a longer flag
// that begins with it does not count.
TEST(ShellStartup, SiteIsolationJoinsTheEnginesFlags) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "--site-per-process"},
      {"--use-fake-device-for-media-stream", "--use-fake-device-for-media-stream --site-per-process"},
      {"--a ", "--a --site-per-process"},
      {"--a --site-per-process --b", "--a --site-per-process --b"},
      {"--site-per-process-x", "--site-per-process-x --site-per-process"},
  };
  for (const auto& [flags, want] : cases) EXPECT_EQ(with_site_isolation(flags), want) << flags;
}

}  // namespace
}  // namespace talvoro
