// A save killed at any moment leaves the old settings or the new ones, never a mix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "lib/settings.h"
#include "os/fs.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;

TEST(SettingsCrash, KilledSaverNeverLeavesAHalfWrittenFile) {
  fs::path tool = *executable_dir() / "settings_saver";
  if (!fs::exists(tool)) GTEST_SKIP() << "settings_saver not built";
  fs::path dir = fs::temp_directory_path() / ("talvoro-crash-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file(tool, dir / "settings_saver", fs::copy_options::overwrite_existing);
  const fs::path file = dir / "talvoro.json";

  std::mt19937 rng(12345);
  int checked = 0;
  for (int round = 0; round < 200; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl((dir / "settings_saver").c_str(), "settings_saver", nullptr);
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped on its own";

    auto text = read_whole_file(file);
    if (!text) continue;  // killed before the first save finished
    auto parsed = parse_settings_json(*text);
    ASSERT_TRUE(parsed) << "round " << round << " left:\n" << *text;
    EXPECT_TRUE(parsed->start_mode == "janela" || parsed->start_mode == "minimizado");
    EXPECT_EQ(*text, settings_file_text(*parsed)) << "round " << round;
    ++checked;
  }
  EXPECT_GT(checked, 150) << "too few rounds got as far as a first save";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace talvoro
