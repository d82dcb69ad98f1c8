// The data folder held open: which folders may be opened, which files in it are used,
// and that a folder moved or a FIFO swapped in later changes nothing. Owners other than
// the user are made with chown, so most cases need root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/data_dir.h"
#include "os/fs.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;
constexpr uid_t other_user = 65534;

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
    base_ = fs::temp_directory_path() / ("talvoro-data-folder-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
    ::chmod(base_.c_str(), 0755);
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
  }
  // A folder of the given owner and mode, made with its parents.
  fs::path folder(const fs::path& rel, mode_t mode, uid_t owner = 0) const {
    const fs::path p = base_ / rel;
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  static void put(const fs::path& p, const std::string& text, mode_t mode = 0600, uid_t owner = 0) {
    std::ofstream(p, std::ios::binary) << text;
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
  }
  fs::path base_;
};

TEST_F(DataFolderTest, OpenedOnlyWhenEveryFolderAboveIsSafe) {
  struct Case {
    const char* name;
    mode_t above_mode;
    uid_t above_owner;
    mode_t mode;
    uid_t owner;
    bool opened;
  } cases[] = {
      {"all the user's", 0755, 0, 0700, 0, true},
      {"a shared sticky folder above", 01777, 0, 0755, 0, true},
      {"a folder above anyone may write", 0777, 0, 0700, 0, false},
      {"a folder above the group may write", 0775, 0, 0700, 0, false},
      {"a folder above of another user", 0755, other_user, 0700, 0, false},
      {"a sticky folder above of another user", 01777, other_user, 0700, 0, false},
      {"the folder readable by others", 0755, 0, 0755, 0, true},
      {"the folder others may write", 0755, 0, 0777, 0, false},
      {"the folder sticky and shared", 0755, 0, 01777, 0, false},
      {"the folder of another user", 0755, 0, 0700, other_user, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path above = folder(std::to_string(index++) + "/above", c.above_mode, c.above_owner);
    const fs::path data = folder(above.lexically_relative(base_) / "data", c.mode, c.owner);
    EXPECT_EQ(DataFolder::open(data, false).has_value(), c.opened);
  }

  // Links on the way are followed when they are root's or the user's.
  const fs::path real = folder("links/real/data", 0700);
  const fs::path shared = folder("links/shared", 01777);
  fs::create_symlink(real.parent_path(), shared / "own");
  fs::create_symlink(real.parent_path(), shared / "theirs");
  ASSERT_EQ(::lchown((shared / "theirs").c_str(), other_user, other_user), 0);
  EXPECT_TRUE(DataFolder::open(shared / "own" / "data", false));
  EXPECT_FALSE(DataFolder::open(shared / "theirs" / "data", false)) << "a link planted in a shared folder";
  EXPECT_FALSE(DataFolder::open("relative/data", false));

  // Missing folders are made, for the user alone.
  const fs::path made = base_ / "new" / "config" / "talvoro";
  auto opened = DataFolder::open(made, true);
  ASSERT_TRUE(opened);
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(opened->replace("talvoro.json", "{}"));
  EXPECT_EQ(read_whole_file(made / "talvoro.json"), "{}");
}

// Only a regular file of the user's is read, and none that others may write; nothing is
// waited for.
TEST_F(DataFolderTest, OnlyTheUsersRegularFilesAreRead) {
  const fs::path data = folder("data", 0700);
  const fs::path own = folder("own", 0755), open_to_all = folder("open", 0777);
  put(own / "kept.json", "kept");
  put(open_to_all / "kept.json", "planted");
  put(data / "file", "text");
  put(data / "shared", "text", 0666);
  put(data / "theirs", "text", 0644, other_user);
  ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0600), 0);
  fs::create_directory(data / "folder");
  fs::create_symlink("/dev/zero", data / "device");
  fs::create_symlink(own / "kept.json", data / "own-link");
  fs::create_symlink(data / "file", data / "their-link");
  ASSERT_EQ(::lchown((data / "their-link").c_str(), other_user, other_user), 0);
  fs::create_symlink(open_to_all / "kept.json", data / "link-out");
  auto held = DataFolder::open(data, false);
  ASSERT_TRUE(held);

  using enum FileRead::Outcome;
  const std::string other = "arquivo de outro usuario, ou que outros podem alterar";
  struct Case {
    const char* name;
    FileRead::Outcome outcome;
    std::string bytes_or_error;
  } cases[] = {
      {"file", Read, "text"},
      {"missing", Missing, ""},
      {"shared", Failed, other},
      {"theirs", Failed, other},
      {"fifo", Failed, "nao e um arquivo comum"},
      {"device", Failed, "nao e um arquivo comum"},
      {"folder", Failed, "Is a directory (erro 21)"},
      {"own-link", Read, "kept"},
      {"their-link", Failed, "link de outro usuario"},
      {"link-out", Failed, "link para fora das pastas do usuario"},
      {"../data/file", Failed, "Invalid argument (erro 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileRead r = held->read(c.name, 100);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(c.outcome == Read ? r.bytes : r.error, c.bytes_or_error);
  }
  EXPECT_EQ(held->read("file", 3).outcome, TooLarge);
}

// Opened once, the folder stays the one that was opened, whatever is moved later.
TEST_F(DataFolderTest, TheHeldFolderOutlivesItsPath) {
  const fs::path data = folder("place/data", 0700);
  put(data / "talvoro.json", "own");
  auto held = DataFolder::open(data, false);
  ASSERT_TRUE(held);
  fs::rename(data, base_ / "place" / "moved");
  folder("place/data", 0700);
  put(data / "talvoro.json", "planted");

  EXPECT_EQ(held->read("talvoro.json", 100).bytes, "own");
  ASSERT_TRUE(held->replace("talvoro.json", "saved"));
  held->append("talvoro-shell.log", "line\n");
  EXPECT_EQ(read_whole_file(base_ / "place" / "moved" / "talvoro.json"), "saved");
  EXPECT_EQ(read_whole_file(base_ / "place" / "moved" / "talvoro-shell.log"), "line\n");
  EXPECT_EQ(read_whole_file(data / "talvoro.json"), "planted");
  EXPECT_FALSE(fs::exists(data / "talvoro-shell.log"));
}

TEST_F(DataFolderTest, WritesKeepToTheUsersRegularFiles) {
  const fs::path data = folder("data", 0700);
  auto held = DataFolder::open(data, false);
  ASSERT_TRUE(held);

  // A replaced file keeps its mode, less writes by others; a new one is the user's alone.
  put(data / "open.json", "old", 0666);
  ASSERT_TRUE(held->replace("open.json", "new"));
  EXPECT_EQ(fs::status(data / "open.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(held->replace("fresh.json", "new"));
  EXPECT_EQ(fs::status(data / "fresh.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Made only where nothing of that name is; the first one is kept.
  EXPECT_TRUE(held->create("key", "first"));
  EXPECT_FALSE(held->create("key", "second"));
  EXPECT_EQ(read_whole_file(data / "key"), "first");
  EXPECT_EQ(fs::status(data / "key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An append never waits for a FIFO nor writes into another user's file.
  ASSERT_EQ(::mkfifo((data / "fifo.log").c_str(), 0600), 0);
  put(data / "theirs.log", "", 0666, other_user);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    held->append("fifo.log", "line\n");
    held->append("theirs.log", "line\n");
    ::_exit(0);
  }
  int status = -1;
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
  if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the append waited for a reader";
  EXPECT_EQ(fs::file_size(data / "theirs.log"), 0u);
}

// Appends stay under the cap: one older file, and a new one made for the user alone.
TEST_F(DataFolderTest, AppendsAreCappedWithOneOlderFile) {
  const fs::path data = folder("data", 0700);
  auto held = DataFolder::open(data, false);
  ASSERT_TRUE(held);
  put(data / "app.log", "from an older version\n", 0644);
  const std::string line = std::string(999, 'x') + "\n";
  constexpr std::size_t cap = 64 * 1024;
  for (int i = 0; i < 1000; ++i) held->append("app.log", line, AppendCap{cap});
  for (const char* name : {"app.log", "app.log.1"}) {
    SCOPED_TRACE(name);
    EXPECT_LE(fs::file_size(data / name), cap);
    EXPECT_EQ(fs::status(data / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_GT(fs::file_size(data / "app.log.1"), cap - line.size()) << "rotated before it was full";
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data)) ++entries;
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace talvoro
