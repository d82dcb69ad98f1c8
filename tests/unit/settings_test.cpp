#include "lib/settings.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include "os/fs.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;
const std::string kDefaultUrl(default_server_url);

// Owns the settings file beside the test binary for one test, restoring a clean slate.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove(settings_path()); }
  void TearDown() override { fs::remove(settings_path()); }
  static void put(std::string_view bytes) { std::ofstream(settings_path(), std::ios::binary) << bytes; }
};

TEST(Settings, DefaultUrlIsHttpsEndingInSlash) {
  EXPECT_TRUE(kDefaultUrl.starts_with("https://"));
  EXPECT_TRUE(kDefaultUrl.ends_with("/"));
  EXPECT_EQ(default_settings(), (Settings{kDefaultUrl, "off", ""}));
}

TEST(Settings, PathIsBesideTheExecutable) { EXPECT_EQ(settings_path(), *executable_dir() / "talvoro.json"); }

TEST(Settings, NormalizeServerUrl) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", kDefaultUrl},
      {" \t\n ", kDefaultUrl},
      {"\xE3\x80\x80\xC2\xA0", kDefaultUrl},  // ideographic and no-break spaces only
      {"  sala.exemplo.org/x  ", "https://sala.exemplo.org/x"},
      {"\xE2\x80\x83sala.exemplo.org\xE2\x80\xA8", "https://sala.exemplo.org"},
      {"HTTPS://Sala.Exemplo.org/", "https://HTTPS://Sala.Exemplo.org/"},
      {"http://127.0.0.1:8443/", "http://127.0.0.1:8443/"},
      {"https://sala.exemplo.org", "https://sala.exemplo.org"},
      {"ftp://x", "https://ftp://x"},
      {"sala.exemplo.org/\xC3\x81rea", "https://sala.exemplo.org/\xC3\x81rea"},  // not mistaken for space
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_server_url(c.in), c.out) << c.in;
}

TEST(Settings, NormalizeStartMode) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"janela", "janela"}, {"minimizado", "minimizado"}, {"off", "off"}, {"Janela", "off"},
      {" janela", "off"},   {"minimizado ", "off"},       {"", "off"},    {"on", "off"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_start_mode(c.in), c.out) << c.in;
}

TEST_F(SettingsFile, NoFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(SettingsFile, LoadTable) {
  const Settings defaults = default_settings();
  struct Case {
    const char* name;
    std::string file;
    Settings want;
  } cases[] = {
      {"full",
       R"({"server_url":"http://127.0.0.1:8443/","start_mode":"janela","audio_device":"abc"})",
       {"http://127.0.0.1:8443/", "janela", "abc"}},
      {"server_url only", R"({"server_url":"http://a/"})", defaults},
      {"no audio_device", R"({"server_url":"http://a/","start_mode":"minimizado"})", {"http://a/", "minimizado", ""}},
      {"extra keys ignored",
       R"({"x":1,"server_url":"http://a/","start_mode":"off","y":{"z":[1]}})",
       {"http://a/", "off", ""}},
      {"blank url", R"({"server_url":"   ","start_mode":"janela"})", {kDefaultUrl, "janela", ""}},
      {"bare host with spaces",
       R"({"server_url":"  sala.exemplo.org/r  ","start_mode":"off"})",
       {"https://sala.exemplo.org/r", "off", ""}},
      {"capital scheme", R"({"server_url":"HTTP://a/","start_mode":"off"})", {"https://HTTP://a/", "off", ""}},
      {"capital mode", R"({"server_url":"http://a/","start_mode":"Janela"})", {"http://a/", "off", ""}},
      {"spaced mode", R"({"server_url":"http://a/","start_mode":" janela"})", {"http://a/", "off", ""}},
      {"audio_device kept untrimmed",
       R"({"server_url":"http://a/","start_mode":"off","audio_device":" m "})",
       {"http://a/", "off", " m "}},
      {"trailing data", R"({"server_url":"http://a/","start_mode":"off"} x)", defaults},
      {"trailing second object", R"({"server_url":"http://a/","start_mode":"off"}{})", defaults},
      {"trailing whitespace ok",
       "{\"server_url\":\"http://a/\",\"start_mode\":\"off\"}\r\n\t ",
       {"http://a/", "off", ""}},
      {"byte-order mark", "\xEF\xBB\xBF{\"server_url\":\"http://a/\",\"start_mode\":\"off\"}", defaults},
      {"duplicate key", R"({"server_url":"http://a/","start_mode":"off","server_url":"http://b/"})", defaults},
      {"duplicate optional key", R"({"server_url":"http://a/","start_mode":"off","audio_device":"","audio_device":""})",
       defaults},
      {"number value", R"({"server_url":"http://a/","start_mode":1})", defaults},
      {"null audio_device", R"({"server_url":"http://a/","start_mode":"off","audio_device":null})", defaults},
      {"not an object", R"(["server_url","start_mode"])", defaults},
      {"invalid utf-8", "{\"server_url\":\"http://\xFF/\",\"start_mode\":\"off\"}", defaults},
      {"empty file", "", defaults},
      {"truncated", R"({"server_url":"http://a/","start_mo)", defaults},
      {"nested duplicate is fine",
       R"({"server_url":"http://a/","start_mode":"off","x":{"k":1,"k":2}})",
       {"http://a/", "off", ""}},
  };
  for (const auto& c : cases) {
    put(c.file);
    EXPECT_EQ(load_settings(), c.want) << c.name;
    auto on_disk = read_whole_file(settings_path());
    EXPECT_EQ(on_disk, c.file) << c.name << ": loading must never write";
  }
}

// The reason a caller may log; the file itself is never touched by a read.
TEST_F(SettingsFile, UnusableFilesGiveDefaultsAndSayWhy) {
  const std::string valid = R"({"server_url":"http://a/","start_mode":"janela"})";
  const std::string at_limit = valid + std::string(settings_file_limit - valid.size(), ' ');
  const Settings read_back{"http://a/", "janela", ""};
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    Settings want;
    std::string problem;
  } cases[] = {
      {"no file", std::nullopt, default_settings(), ""},
      {"valid", valid, read_back, ""},
      {"exactly 1 MiB", at_limit, read_back, ""},
      {"one byte more", at_limit + " ", default_settings(), "arquivo maior que 1 MiB"},
      {"50 MiB", std::string(50 << 20, ' '), default_settings(), "arquivo maior que 1 MiB"},
      {"not the JSON form", "{\"server_url\":", default_settings(), "nao e o JSON das configuracoes"},
  };
  for (const auto& c : cases) {
    fs::remove(settings_path());
    if (c.file) put(*c.file);
    SettingsRead r = read_settings();
    EXPECT_EQ(r.settings, c.want) << c.name;
    EXPECT_EQ(r.problem, c.problem) << c.name;
    EXPECT_EQ(load_settings(), c.want) << c.name;
    if (c.file) {
      EXPECT_EQ(fs::file_size(settings_path()), c.file->size()) << c.name << ": loading must never write";
    } else {
      EXPECT_FALSE(fs::exists(settings_path())) << c.name;
    }
  }

  // A device that never ends is no settings file: it is not read at all.
  fs::remove(settings_path());
  fs::create_symlink("/dev/zero", settings_path());
  SettingsRead endless = read_settings();
  EXPECT_EQ(endless.settings, default_settings());
  EXPECT_EQ(endless.problem, "nao e um arquivo comum");

  // One that cannot be read at all gives the system's text.
  fs::remove(settings_path());
  fs::create_directory(settings_path());
  SettingsRead folder = read_settings();
  EXPECT_EQ(folder.settings, default_settings());
  EXPECT_NE(folder.problem.find("(erro "), std::string::npos) << folder.problem;
  fs::remove(settings_path());
}

// A FIFO in place of the file: the read neither waits for a writer nor takes it.
TEST_F(SettingsFile, AFifoInPlaceOfTheFileIsNotWaitedFor) {
  ASSERT_EQ(::mkfifo(settings_path().c_str(), 0600), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SettingsRead r = read_settings();
    ::_exit(r.settings == default_settings() && r.problem == "nao e um arquivo comum" ? 0 : 1);
  }
  int status = -1;
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
  if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the read waited, or took the FIFO";
}

// Whatever the umask, a new file is the user's alone: a file the group may write would
// make the next start leave the folder (lib/data_dir.h).
TEST_F(SettingsFile, NewFileIsTheUsersAlone) {
  for (mode_t mask : {022, 077, 027, 002, 0}) {
    fs::remove(settings_path());
    const mode_t saved = ::umask(mask);
    Status st = write_settings_file(default_settings());
    ::umask(saved);
    ASSERT_TRUE(st) << st.error();
    struct stat sb {};
    ASSERT_EQ(::stat(settings_path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << std::oct << mask;
  }
}

TEST_F(SettingsFile, SavedFileIsTheFiveLineForm) {
  Settings s{"http://127.0.0.1:8443/sala \"x\"\\", "minimizado", "id\x01\n\xC3\xA1"};
  ASSERT_TRUE(write_settings_file(s));
  EXPECT_EQ(*read_whole_file(settings_path()),
            "{\n"
            "  \"server_url\": \"http://127.0.0.1:8443/sala \\\"x\\\"\\\\\",\n"
            "  \"start_mode\": \"minimizado\",\n"
            "  \"audio_device\": \"id\\u0001\\n\xC3\xA1\"\n"
            "}");
  EXPECT_EQ(load_settings(), s);
}

TEST_F(SettingsFile, SaveDropsExtraKeysAndLeavesNoTemporaryFiles) {
  put(R"({"server_url":"http://a/","start_mode":"off","extra":true})");
  ASSERT_TRUE(write_settings_file(load_settings()));
  EXPECT_EQ(read_whole_file(settings_path())->find("extra"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(settings_path().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("talvoro.json.")) << "left behind: " << entry.path();
  }
}

TEST_F(SettingsFile, FailedWriteReportsSystemTextAndKeepsOldFile) {
  const std::string old = R"({"server_url":"http://old/","start_mode":"janela"})";
  put(old);
  // A file-size limit stands in for a full disk, and works for root too.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  tight.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  Status st = write_settings_file({"http://new/" + std::string(500, 'x'), "off", ""});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("(erro "), std::string::npos) << st.error();
  EXPECT_EQ(read_whole_file(settings_path()), old);
  EXPECT_EQ(load_settings().start_mode, "janela");
}

TEST_F(SettingsFile, SaveKeepsPermissionsAndLinks) {
  const fs::path real = settings_path().parent_path() / "talvoro-real.json";
  put(R"({"server_url":"http://a/","start_mode":"off"})");
  fs::permissions(settings_path(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_settings_file({"http://b/", "off", ""}));
  EXPECT_EQ(fs::status(settings_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  fs::remove(settings_path());
  std::ofstream(real) << "{}";
  fs::create_symlink(real.filename(), settings_path());
  ASSERT_TRUE(write_settings_file({"http://c/", "janela", ""}));
  EXPECT_TRUE(fs::is_symlink(settings_path()));
  EXPECT_EQ(load_settings().server_url, "http://c/");
  fs::remove(real);
}

}  // namespace
}  // namespace talvoro
