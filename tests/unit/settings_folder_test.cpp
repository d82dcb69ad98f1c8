// Which folder keeps the settings and the log, when the executable's folder is shared
// with other users. The program runs as root; the other side is the unprivileged user
// 65534, who plants files and links wherever the folder lets them.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>

#include "lib/settings.h"
#include "os/fs.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;

constexpr uid_t other_user = 65534;
const std::string own_text = R"({"server_url":"http://proprio/","start_mode":"off"})";
const std::string hostile_text = R"({"server_url":"http://intruso/","start_mode":"minimizado"})";
const std::string victim_text = "the user's own file, not settings";

// Runs `body` in a child as the other user; true when it returned true there.
bool as_other_user(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(other_user) != 0 || ::setuid(other_user) != 0) ::_exit(77);
    ::umask(022);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// The output of a command, or nullopt when it failed.
std::optional<std::string> run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

enum class Plant {
  own_file,                  // the user's talvoro.json, mode 0600
  own_file_others_write,     // the user's talvoro.json, mode 0666
  own_link_to_own_file,      // a dotfiles manager's link to the user's file elsewhere
  own_link_to_their_file,    // the user's link to a file the other user owns
  their_file,                // the other user's talvoro.json
  their_link_to_victim,      // the other user's talvoro.json, a link to a file of the user
  their_log_link_to_victim,  // the other user's talvoro-shell.log, a link to a file of the user
  own_log_link,              // the user's talvoro-shell.log, a link to the user's file elsewhere
};

struct Case {
  const char* name;
  uid_t folder_owner;
  mode_t folder_mode;
  std::initializer_list<Plant> plants;
  bool beside;  // the executable's folder keeps the files; else the user's folder
};

TEST(SettingsFolder, SharedFoldersAreNeverTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const fs::path tool = *executable_dir() / "settings_saver";
  if (!fs::exists(tool)) GTEST_SKIP() << "settings_saver not built";
  if (!as_other_user([] { return true; })) GTEST_SKIP() << "cannot switch to user 65534 here";

  using enum Plant;
  const Case cases[] = {
      {"own folder", 0, 0755, {}, true},
      {"own folder, own file", 0, 0755, {own_file}, true},
      {"own private folder, own link to own file", 0, 0700, {own_link_to_own_file, own_log_link}, true},
      {"own folder, own link to another user's file", 0, 0755, {own_link_to_their_file}, false},
      {"own folder, own file others may write", 0, 0755, {own_file_others_write}, false},
      {"own folder, another user's file left in it", 0, 0755, {their_file}, false},
      {"own folder, another user's log link left in it", 0, 0755, {their_log_link_to_victim}, true},
      {"own folder the group may write", 0, 0775, {}, false},
      {"own folder anyone may write", 0, 0777, {their_file}, false},
      {"shared sticky folder, planted link", 0, 01777, {their_link_to_victim, their_log_link_to_victim}, false},
      {"another user's folder with their file", other_user, 0755, {their_file}, false},
      {"another user's folder", other_user, 0755, {}, false},
  };
  const fs::path base = fs::temp_directory_path() / ("talvoro-folders-" + std::to_string(::getpid()));
  fs::remove_all(base);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = base / std::to_string(index++);
    const fs::path app = dir / "app", config = dir / "config", dotfiles = dir / "dotfiles", shared = dir / "shared";
    const fs::path victim = dir / "victim.json";
    for (const auto& d : {app, config, dotfiles, shared}) fs::create_directories(d);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    ::chmod(shared.c_str(), 01777);
    ::chmod(config.c_str(), 0700);
    fs::copy_file(tool, app / "settings_saver");
    ASSERT_TRUE(write_text(victim, victim_text));
    ::chmod(victim.c_str(), 0600);

    // The other user plants while the folder lets anyone in; then it takes its final owner and mode.
    ::chmod(app.c_str(), 0777);
    fs::path hostile;  // a file of the other user that must stay as it is
    for (Plant p : c.plants) {
      switch (p) {
        case own_file:
        case own_file_others_write:
          ASSERT_TRUE(write_text(app / "talvoro.json", own_text));
          ::chmod((app / "talvoro.json").c_str(), p == own_file ? 0600 : 0666);
          break;
        case own_link_to_own_file:
          ASSERT_TRUE(write_text(dotfiles / "talvoro.json", own_text));
          ::chmod((dotfiles / "talvoro.json").c_str(), 0600);
          fs::create_symlink(dotfiles / "talvoro.json", app / "talvoro.json");
          break;
        case own_link_to_their_file:
          hostile = shared / "their.json";
          ASSERT_TRUE(as_other_user([&] { return write_text(hostile, hostile_text); }));
          fs::create_symlink(hostile, app / "talvoro.json");
          break;
        case their_file:
          hostile = app / "talvoro.json";
          ASSERT_TRUE(as_other_user([&] { return write_text(hostile, hostile_text); }));
          break;
        case their_link_to_victim:
          ASSERT_TRUE(as_other_user([&] {
            std::error_code ec;
            fs::create_symlink(victim, app / "talvoro.json", ec);
            return !ec;
          }));
          break;
        case their_log_link_to_victim:
          ASSERT_TRUE(as_other_user([&] {
            std::error_code ec;
            fs::create_symlink(victim, app / "talvoro-shell.log", ec);
            return !ec;
          }));
          break;
        case own_log_link:
          fs::create_symlink(dotfiles / "talvoro.log", app / "talvoro-shell.log");
          break;
      }
    }
    ASSERT_EQ(::chown(app.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(app.c_str(), c.folder_mode), 0);
    const std::string hostile_before = hostile.empty() ? "" : read_whole_file(hostile).value_or("");

    const std::string saver = "XDG_CONFIG_HOME='" + config.string() + "' '" + (app / "settings_saver").string() + "'";
    const fs::path folder = c.beside ? app : config / "talvoro";
    const bool own_settings =
        c.beside && fs::exists(app / "talvoro.json") && read_whole_file(app / "talvoro.json") == own_text;
    auto shown = run(saver + " --show");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, (folder / "talvoro.json").string() + "\n" +
                          (own_settings ? "http://proprio/" : std::string(default_server_url)) + "\n");

    auto saved = run(saver + " --once 2>&1");
    EXPECT_TRUE(saved) << "the save failed";
    auto text = read_whole_file(folder / "talvoro.json");
    ASSERT_TRUE(text);
    auto parsed = parse_settings_json(*text);
    ASSERT_TRUE(parsed) << *text;
    EXPECT_EQ(parsed->start_mode, "janela");
    if (fs::is_symlink(app / "talvoro.json") && c.beside) {
      EXPECT_EQ(read_whole_file(dotfiles / "talvoro.json"), text) << "the link's file takes the save";
    }
    // A log link of the other user loses the line; the user's own link takes it.
    ASSERT_TRUE(run(saver + " --log 'tela fechada'"));
    const bool own_log_link = std::find(c.plants.begin(), c.plants.end(), Plant::own_log_link) != c.plants.end();
    const bool their_log_link =
        c.beside && std::find(c.plants.begin(), c.plants.end(), their_log_link_to_victim) != c.plants.end();
    if (!their_log_link) {
      EXPECT_EQ(read_whole_file(own_log_link ? dotfiles / "talvoro.log" : folder / "talvoro-shell.log"),
                "tela fechada\n");
    }

    EXPECT_EQ(read_whole_file(victim), victim_text) << "the user's other file was written";
    if (!hostile.empty()) {
      EXPECT_EQ(read_whole_file(hostile), hostile_before) << "the other user's file was written";
    }
    if (!c.beside) {
      EXPECT_FALSE(fs::exists(app / "talvoro-shell.log") && !fs::is_symlink(app / "talvoro-shell.log"));
    }
    struct stat st {};
    ASSERT_EQ(::stat((folder / "talvoro.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u) << "a saved file others may write";
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace talvoro
