// Which folder keeps the settings and the log, when the executable's folder is shared
// with other users. The program runs as root; the other side is the unprivileged user
// 65534, who plants files and links wherever the folder lets them.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <vector>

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

namespace talvoro {
namespace {

// A saver started with its input and output on pipes, as a given user, with a given
// environment and current folder.
struct Saver {
  pid_t pid = -1;
  int in = -1;
  FILE* out = nullptr;

  Saver(const fs::path& exe, std::vector<std::string> args, std::vector<std::string> env, uid_t uid,
        const fs::path& cwd = "/") {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(77);
      if (::chdir(cwd.c_str()) != 0) ::_exit(78);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())}, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = ::fdopen(from[0], "r");
  }
  std::string line() {
    char buf[4096];
    if (!out || !std::fgets(buf, sizeof buf, out)) return "<no line>";
    std::string s(buf);
    if (s.ends_with('\n')) s.pop_back();
    return s;
  }
  void say(const char* text) const { (void)!::write(in, text, std::strlen(text)); }
  // The exit code, or -1 when it had to be killed after `seconds`.
  int wait(int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return -1;
  }
  ~Saver() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (in >= 0) ::close(in);
    if (out) std::fclose(out);
  }
};

fs::path fresh_base(const std::string& name) {
  const fs::path base = fs::temp_directory_path() / (name + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  ::chmod(base.c_str(), 0755);
  return base;
}

// The program starts in a folder it may use; then someone who may write a folder above
// it moves that folder away and puts one of their own, with their room, in its place.
TEST(SettingsFolder, AFolderAboveSwappedAfterTheStartIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const fs::path tool = *executable_dir() / "settings_saver";
  if (!fs::exists(tool)) GTEST_SKIP() << "settings_saver not built";
  if (!as_other_user([] { return true; })) GTEST_SKIP() << "cannot switch to user 65534 here";

  struct SwapCase {
    const char* name;
    uid_t parent_owner;
    mode_t parent_mode;
    bool beside;  // the executable's folder keeps the files
  } cases[] = {
      {"a folder above that anyone may write", 0, 0777, false},
      {"a folder above that the other user's group may write", 0, 0775, false},
      {"a folder above of another user", other_user, 0755, false},
      {"a shared sticky folder above", 0, 01777, true},  // nobody else may move the user's folder there
  };
  const fs::path base = fresh_base("talvoro-swap-");
  int index = 0;
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = base / std::to_string(index++), shared = dir / "shared", app = shared / "app";
    const fs::path config = dir / "config";
    fs::create_directories(app);
    fs::create_directories(config);
    ::chmod(dir.c_str(), 0755);
    ::chmod(app.c_str(), 0755);
    ::chmod(config.c_str(), 0700);
    fs::copy_file(tool, app / "settings_saver");
    ASSERT_TRUE(write_text(app / "talvoro.json", own_text));
    ::chmod((app / "talvoro.json").c_str(), 0600);
    ASSERT_EQ(::chown(shared.c_str(), c.parent_owner, c.parent_owner == 0 ? other_user : c.parent_owner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.parent_mode), 0);

    Saver saver(app / "settings_saver", {"--show-twice"}, {"XDG_CONFIG_HOME=" + config.string()}, 0);
    const std::string path = saver.line(), url = saver.line();
    const fs::path folder = c.beside ? app : config / "talvoro";
    EXPECT_EQ(path, (folder / "talvoro.json").string());
    EXPECT_EQ(url, c.beside ? "http://proprio/" : std::string(default_server_url));

    const bool swapped = as_other_user([&] {
      std::error_code ec;
      fs::rename(app, shared / "old", ec);
      if (ec) return false;
      fs::create_directory(app, ec);
      return !ec && write_text(app / "talvoro.json", hostile_text);
    });
    EXPECT_EQ(swapped, !c.beside) << "the system let the folder be moved";
    saver.say("go\n");
    EXPECT_EQ(saver.line(), path);
    EXPECT_EQ(saver.line(), url) << "the settings changed with the folder above";
    EXPECT_EQ(saver.wait(10), 0);
  }
  fs::remove_all(base);
}

// With no HOME and no passwd entry there is no folder of the user's: nothing is read from
// or written to the current folder, which may be anyone's.
TEST(SettingsFolder, NoUserFolderMeansNothingStored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const fs::path tool = *executable_dir() / "settings_saver";
  if (!fs::exists(tool)) GTEST_SKIP() << "settings_saver not built";
  if (!as_other_user([] { return true; })) GTEST_SKIP() << "cannot switch to user 65534 here";
  uid_t nobody_known = 4242;
  while (::getpwuid(nobody_known)) ++nobody_known;

  const fs::path base = fresh_base("talvoro-nohome-");
  const fs::path app = base / "app", cwd = base / "cwd";
  fs::create_directories(app);
  fs::create_directories(cwd);
  ::chmod(app.c_str(), 0755);  // root's: not the user's own folder
  ::chmod(cwd.c_str(), 01777);
  fs::copy_file(tool, app / "settings_saver");
  ASSERT_TRUE(as_other_user([&] { return write_text(cwd / "talvoro.json", hostile_text); }));

  for (const auto& env : {std::vector<std::string>{}, std::vector<std::string>{"HOME=relative", "XDG_CONFIG_HOME=x"}}) {
    SCOPED_TRACE(env.empty() ? "no HOME" : "relative HOME");
    {
      Saver shown(app / "settings_saver", {"--show"}, env, nobody_known, cwd);
      shown.line();
      EXPECT_EQ(shown.line(), std::string(default_server_url)) << "the current folder's settings were read";
      EXPECT_EQ(shown.wait(10), 0);
    }
    Saver saved(app / "settings_saver", {"--once"}, env, nobody_known, cwd);
    EXPECT_EQ(saved.wait(10), 1) << "a save with nowhere to keep it succeeded";
    Saver logged(app / "settings_saver", {"--log", "tela fechada"}, env, nobody_known, cwd);
    EXPECT_EQ(logged.wait(10), 0);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(cwd)) ++entries;
    EXPECT_EQ(entries, 1u) << "a file was made in the current folder";
    EXPECT_EQ(read_whole_file(cwd / "talvoro.json"), hostile_text);
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace talvoro
