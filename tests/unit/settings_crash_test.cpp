// A save killed at any moment leaves the old settings or the new ones, never a mix.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
  // A saved file from the start, so every round has something to check however
  // slowly a busy machine lets the saver begin.
  ASSERT_EQ(std::system((dir / "settings_saver").string().append(" --once").c_str()), 0);

  std::mt19937 rng(12345);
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
    ASSERT_TRUE(text) << "round " << round << ": the settings file is gone";
    auto parsed = parse_settings_json(*text);
    ASSERT_TRUE(parsed) << "round " << round << " left:\n" << *text;
    EXPECT_TRUE(parsed->start_mode == "janela" || parsed->start_mode == "minimizado");
    EXPECT_EQ(*text, settings_file_text(*parsed)) << "round " << round;
  }
  fs::remove_all(dir);
}

// A folder that refuses new files, holding a talvoro.json that may be written: the
// save cannot make its temporary file and writes the file in place. Permissions do
// not bind root, so as root the saver runs as the unprivileged user 65534.
TEST(SettingsSave, FolderThatRefusesNewFilesStillSavesAWritableFile) {
  fs::path tool = *executable_dir() / "settings_saver";
  if (!fs::exists(tool)) GTEST_SKIP() << "settings_saver not built";
  fs::path dir = fs::temp_directory_path() / ("talvoro-readonly-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(tool, dir / "settings_saver");
  const fs::path file = dir / "talvoro.json";
  std::ofstream(file) << R"({"server_url":"http://old/","start_mode":"off"})";
  // The folder and the file are the saver's own, or it would keep its settings elsewhere.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // Runs the saver once, as an unprivileged user when we are root: its exit code,
  // or 77 when this machine cannot switch users.
  auto save_once = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ::_exit(77);
      }
      ::execl((dir / "settings_saver").c_str(), "settings_saver", "--once", nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto cleanup = [&] {
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  };

  const int saved = save_once();
  if (saved == 77) {
    cleanup();
    GTEST_SKIP() << "cannot run the saver as an unprivileged user here";
  }
  EXPECT_EQ(saved, 0);
  auto text = read_whole_file(file);
  ASSERT_TRUE(text);
  auto parsed = parse_settings_json(*text);
  ASSERT_TRUE(parsed) << *text;
  EXPECT_EQ(parsed->start_mode, "janela");
  EXPECT_EQ(*text, settings_file_text(*parsed));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "written in place, not replaced";
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u) << "the saver and talvoro.json only";

  // Without a file there is nothing to write in place: the save fails, as the folder says.
  fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add);
  fs::remove(file);
  fs::permissions(dir, fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_EQ(save_once(), 1);
  EXPECT_FALSE(fs::exists(file));
  cleanup();
}

// Someone who may change the folder swaps a FIFO in for talvoro.json, again and again,
// while the saver rewrites the file in place: no save may wait for a reader that never
// comes. As root the saver runs as the unprivileged user 65534.
TEST(SettingsSave, AFifoSwappedInDuringAnInPlaceSaveNeverHangsTheSaver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to swap entries in another user's folder";
  fs::path tool = *executable_dir() / "settings_saver";
  if (!fs::exists(tool)) GTEST_SKIP() << "settings_saver not built";
  const fs::path dir = fs::temp_directory_path() / ("talvoro-fifo-" + std::to_string(::getpid()));
  const fs::path app = dir / "app", spare = dir / "spare", file = app / "talvoro.json", fifo = spare / "talvoro.json";
  fs::remove_all(dir);
  fs::create_directories(app);
  fs::create_directories(spare);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  fs::copy_file(tool, app / "settings_saver");
  const std::string old = R"({"server_url":"http://old/","start_mode":"off"})";
  std::ofstream(file) << old;
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& p : {app, file, fifo}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ::chmod(file.c_str(), 0600);
  ::chmod(app.c_str(), 0555);  // no new files: every save is made in place

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    ::execl((app / "settings_saver").c_str(), "settings_saver", nullptr);
    ::_exit(127);
  }
  auto changed_since = [&](const struct stat& before) {
    for (int i = 0; i < 500; ++i) {
      struct stat now {};
      if (::stat(file.c_str(), &now) == 0 &&
          (now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec))
        return true;
      ::usleep(10000);
    }
    return false;
  };
  struct stat start {};
  ASSERT_EQ(::stat(file.c_str(), &start), 0);
  bool going = changed_since(start);
  EXPECT_TRUE(going) << "the saver never saved";
  // Each pair of exchanges puts the file back; in between the FIFO stands in its place.
  for (int round = 0; round < 40 && going; ++round) {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE), 0)
          << std::strerror(errno);
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    going = changed_since(before);
  }
  EXPECT_TRUE(going) << "the saver hangs in a save";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  fs::permissions(app, fs::perms::owner_all);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace talvoro
