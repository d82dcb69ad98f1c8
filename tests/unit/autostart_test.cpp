#include "lib/autostart.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "lib/data_dir.h"
#include "os/fs.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;

std::string entry_with_exec(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Talvoro\nComment=Talvoro em janela\nExec=" + exec +
         "\nIcon=talvoro\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

TEST(Autostart, EntryForEachMode) {
  const std::string exe = "/opt/talvoro/talvoro";
  EXPECT_EQ(autostart_desktop_entry(exe, "janela"), entry_with_exec("\"/opt/talvoro/talvoro\""));
  EXPECT_EQ(autostart_desktop_entry(exe, "minimizado"), entry_with_exec("\"/opt/talvoro/talvoro\" --minimizado"));
  for (const char* mode : {"off", "", "Janela", " minimizado", "on"})
    EXPECT_FALSE(autostart_desktop_entry(exe, mode).has_value()) << mode;

  EXPECT_EQ(autostart_command(exe, "janela"), "\"/opt/talvoro/talvoro\"");
  EXPECT_EQ(autostart_command(exe, "minimizado"), "\"/opt/talvoro/talvoro\" --minimizado");
  EXPECT_FALSE(autostart_command(exe, "off").has_value());
}

// Quoting by the desktop-entry rules: the launcher must hand the program this exact path.
TEST(Autostart, PathsWithReservedCharacters) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/home/ana maria/Talvoro/talvoro", R"("/home/ana maria/Talvoro/talvoro")"},
      {"/x/a\"b", R"("/x/a\\"b")"},
      {"/x/$HOME`id`", R"("/x/\\$HOME\\`id\\`")"},
      {"/x/100%d", R"("/x/100%%d")"},
      {"/x/a\\b", R"("/x/a\\\\b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart_desktop_entry(c.path, "janela"), entry_with_exec(c.exec)) << c.path;
}

#ifndef _WIN32
// The entry follows each application of the mode: written, rewritten, removed.
TEST(Autostart, ApplyWritesAndRemovesTheEntry) {
  fs::path config = fs::temp_directory_path() / ("talvoro-autostart-" + std::to_string(::getpid()));
  fs::remove_all(config);
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const fs::path file = config / "autostart" / "talvoro.desktop";
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  auto read = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  apply_autostart({"https://a/", "off", ""});  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(file));
  apply_autostart({"https://a/", "minimizado", ""});
  EXPECT_EQ(read(), *autostart_desktop_entry(exe, "minimizado"));
  apply_autostart({"https://a/", "janela", ""});
  EXPECT_EQ(read(), *autostart_desktop_entry(exe, "janela"));
  apply_autostart({"https://a/", "qualquer", ""});
  EXPECT_FALSE(fs::exists(file));

  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(config);
}
#endif

TEST(DataDir, ExecutableFolderOnlyWhenItIsTheUsersAlone) {
  const fs::path exe = "/usr/bin", user = "/home/ana/.config/talvoro";
  EXPECT_EQ(choose_data_dir(exe, true, user), exe);
  EXPECT_EQ(choose_data_dir(exe, false, user), user);
  EXPECT_EQ(choose_data_dir(exe, false, std::nullopt), std::nullopt) << "a folder others may write is never a fallback";
  EXPECT_EQ(choose_data_dir(std::nullopt, false, user), user);
  EXPECT_EQ(choose_data_dir(std::nullopt, false, std::nullopt), std::nullopt);
  struct Case {
    EntryFacts entry;
    bool alone;
  } cases[] = {
      {{1000, 0755}, true},  {{1000, 0700}, true},   {{1000, 0555}, true},   {{1000, 0600}, true},
      {{1000, 0775}, false}, {{1000, 0757}, false},  {{1000, 01777}, false}, {{1000, 0620}, false},
      {{0, 0755}, false},    {{65534, 0700}, false}, {{1000, 04755}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(belongs_to_alone(c.entry, 1000), c.alone) << c.entry.owner << " " << std::oct << c.entry.mode;
  // A folder above: root's or the user's, and nobody else may move entries in it.
  struct Above {
    EntryFacts folder;
    bool may;
  } above[] = {
      {{0, 0755}, true},      {{1000, 0700}, true},    {{0, 01777}, true},     {{1000, 01770}, true},
      {{0, 0711}, true},      {{0, 0775}, false},      {{0, 0757}, false},     {{1000, 0777}, false},
      {{65534, 0755}, false}, {{65534, 01777}, false}, {{1000, 04777}, false},
  };
  for (const auto& c : above)
    EXPECT_EQ(may_lie_above(c.folder, 1000), c.may) << c.folder.owner << " " << std::oct << c.folder.mode;
  // The test binary's folder is the user's alone: its files stay beside it.
  EXPECT_EQ(data_dir(), executable_dir());
}

TEST(ExecutablePath, TheKernelsDeletedMarkIsDropped) {
  struct Case {
    const char* proc_text;
    bool same_file;
    const char* want;
  } cases[] = {
      {"/usr/bin/talvoro", false, "/usr/bin/talvoro"},
      {"/usr/bin/talvoro (deleted)", false, "/usr/bin/talvoro"},
      {"/opt/Talvoro (deleted)/talvoro (deleted)", false, "/opt/Talvoro (deleted)/talvoro"},
      {"/opt/talvoro (deleted) (deleted)", false, "/opt/talvoro (deleted)"},
      {"/opt/talvoro (deleted)", true, "/opt/talvoro (deleted)"},  // its real name
      {"/opt/talvoro(deleted)", false, "/opt/talvoro(deleted)"},
      {" (deleted)", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(live_exe_path(c.proc_text, c.same_file), c.want) << c.proc_text;
}

}  // namespace
}  // namespace talvoro
