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

}  // namespace
}  // namespace talvoro
