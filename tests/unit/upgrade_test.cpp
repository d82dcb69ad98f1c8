// Start with the system after a package upgrade replaced the running program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "lib/autostart.h"
#include "os/fs.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;

// A package upgrade replaces the program while it runs; the entry it writes afterwards
// still names the program's path, which now holds the new version.
TEST(Autostart, EntryAfterTheProgramWasReplacedWhileRunning) {
  const fs::path tool = *executable_dir() / "settings_saver";
  if (!fs::exists(tool)) GTEST_SKIP() << "settings_saver not built";
  const fs::path dir = fs::temp_directory_path() / ("talvoro-upgrade-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "app");
  const fs::path exe = dir / "app" / "talvoro";
  fs::copy_file(tool, exe);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::execl(exe.c_str(), "talvoro", "--autostart", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  // Once it runs the copy, the upgrade puts a new file in its place.
  const fs::path proc_exe = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  for (int i = 0; i < 500 && fs::read_symlink(proc_exe, ec) != exe; ++i) ::usleep(10000);
  ASSERT_EQ(fs::read_symlink(proc_exe, ec), exe);
  fs::copy_file(tool, dir / "app" / "talvoro.new");
  fs::rename(dir / "app" / "talvoro.new", exe);
  EXPECT_EQ(fs::read_symlink(proc_exe, ec).string(), exe.string() + " (deleted)");
  ASSERT_EQ(::write(in[1], "go\n", 3), 3);
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream entry(dir / "config" / "autostart" / "talvoro.desktop", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(entry), {}), *autostart_desktop_entry(exe.string(), "janela"));
  fs::remove_all(dir);
}
}  // namespace
}  // namespace talvoro
