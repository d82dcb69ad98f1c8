#include "server/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "os/fs.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;

TEST(Log, ControlCharactersAreEscapedAndNothingElseChanges) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // Lines the capture side writes stay byte for byte as they are.
      {"tela aberta kind=monitor audio=true", "tela aberta kind=monitor audio=true"},
      {"tela: upgrade: origem recusada: http://localhost:8080",
       "tela: upgrade: origem recusada: http://localhost:8080"},
      {"tela soft: C:\\Windows\\x0a \"n\\n\"", "tela soft: C:\\Windows\\x0a \"n\\n\""},
      {"monitor n\xC3\xA3o achado \xE2\x80\xA8 \xC2\xA0 \xC2\xA1",
       "monitor n\xC3\xA3o achado \xE2\x80\xA8 \xC2\xA0 \xC2\xA1"},
      {"", ""},
      // Texts from clients.
      {"tela aberta kind=window\nFORGED audio=true", "tela aberta kind=window\\nFORGED audio=true"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"\x1f\x01", "\\x1f\\x01"},
      {"next line \xC2\x85 csi \xC2\x9B end \xC2\x80", "next line \\u0085 csi \\u009b end \\u0080"},
      // A lone lead byte at the end, or before a non-C1 byte, is not a control.
      {"\xC2", "\xC2"},
      {"\xC2\x0a", "\xC2\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe_text(c.in), c.out) << c.in;
}

TEST(Log, OneCallIsOneLineWhateverTheText) {
  const auto path = *executable_dir() / "talvoro-shell.log";
  fs::remove(path);  // a full one would turn over in between
  const std::size_t start = read_whole_file(path).value_or("").size();
  log_line("tela aberta kind=window\nFORGED\r\nX audio=false");
  log_line("tela fechada");
  EXPECT_EQ(read_whole_file(path).value_or("").substr(start),
            "tela aberta kind=window\\nFORGED\\r\\nX audio=false\n"
            "tela fechada\n");
}

// 2 000 refused clients with 16 kB Origins, written as the listener writes a refusal:
// the log stays under its cap with one older file beside it, and is the user's alone.
TEST(Log, AFloodOfLongClientTextsStaysUnderTheCap) {
  const fs::path path = *executable_dir() / "talvoro-shell.log", older = path.string() + ".1";
  fs::remove(path);
  fs::remove(older);
  const std::string origin = "http://" + std::string(16 * 1024, 'a') + ".example";
  for (int i = 0; i < 2000; ++i) log_line("tela: upgrade: origem recusada: " + origin);
  constexpr std::uintmax_t cap = 1 << 20;
  for (const auto& p : {path, older}) {
    SCOPED_TRACE(p.string());
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uintmax_t>(st.st_size), cap);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  log_line("tela fechada");
  EXPECT_TRUE(read_whole_file(path).value_or("").ends_with("\ntela fechada\n")) << "the log still takes lines";
  fs::remove(path);
  fs::remove(older);
}

TEST(Log, LongTextsAreCutBetweenCharactersWithAMarker) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef [+1 bytes cortados]"},
      {"", 0, ""},
      {"x", 0, " [+1 bytes cortados]"},
      // A character or an escape is kept whole or left out whole.
      {"ab\xC3\xA3o", 3, "ab [+3 bytes cortados]"},
      {"ab\xC3\xA3o", 4, "ab\xC3\xA3 [+1 bytes cortados]"},
      {"a\nb", 2, "a [+2 bytes cortados]"},
      {"a\nb", 3, "a\\n [+1 bytes cortados]"},
      {"a\xC2\x85"
       "b",
       6, "a [+3 bytes cortados]"},
      {"a\xC2\x85"
       "b",
       7, "a\\u0085 [+1 bytes cortados]"},
      {std::string(16 * 1024, 'o'), 200, std::string(200, 'o') + " [+16184 bytes cortados]"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe_text(c.in, c.limit), c.out) << c.in.substr(0, 20) << " " << c.limit;
}

TEST(Log, RepeatedRefusalsAreCountedAndTheCountWrittenLater) {
  using namespace std::chrono_literals;
  using Lines = std::vector<std::string>;
  RefusalTally tally;
  const auto t0 = RefusalTally::Clock::time_point{} + 1h;
  const std::string a = "tela: upgrade: origem recusada: http://a", b = "tela: conexao fechada";
  EXPECT_EQ(tally.refuse(a, t0), Lines{a});
  EXPECT_EQ(tally.refuse(b, t0 + 1s), Lines{b});
  for (int i = 0; i < 1999; ++i) EXPECT_EQ(tally.refuse(a, t0 + 2s), Lines{});
  EXPECT_EQ(tally.due(t0 + 59s), Lines{});
  // Once the minute is over, the next line of any kind brings the counts.
  EXPECT_EQ(tally.due(t0 + 60s), Lines{a + " (mais 1999 vezes)"});
  EXPECT_EQ(tally.due(t0 + 61s), Lines{});
  EXPECT_EQ(tally.refuse(a, t0 + 62s), Lines{a}) << "a new window writes it again";

  // Past the burst, distinct refusals are counted as a whole.
  const auto t1 = t0 + 10min;
  Lines written;
  for (int i = 0; i < 500; ++i) {
    for (auto& line : tally.refuse("tela: origem " + std::to_string(i), t1 + 1ms * i)) written.push_back(line);
  }
  ASSERT_EQ(written.size(), RefusalTally::burst);
  EXPECT_EQ(written.back(), "tela: origem " + std::to_string(RefusalTally::burst - 1));
  EXPECT_EQ(tally.due(t1 + 2min),
            Lines{"tela: mais " + std::to_string(500 - RefusalTally::burst) + " recusas diferentes nao escritas"});
}

// The flood as the listener reports it, one refusal per client: a few short lines.
TEST(Log, AFloodOfRefusalsWritesAFewShortLines) {
  const fs::path path = *executable_dir() / "talvoro-shell.log";
  const std::size_t start = read_whole_file(path).value_or("").size();
  const std::string origin = "http://" + std::string(16 * 1024, 'a') + ".example";
  for (int i = 0; i < 2000; ++i) log_refusal("upgrade: origem recusada: " + origin);
  for (int i = 0; i < 2000; ++i) log_refusal("upgrade: origem recusada: " + std::to_string(i) + origin);
  const std::string added = read_whole_file(path).value_or("").substr(start);
  EXPECT_LE(added.size(), (1 + RefusalTally::burst) * (6 + refusal_text_limit + 30));
  EXPECT_EQ(static_cast<std::size_t>(std::count(added.begin(), added.end(), '\n')), RefusalTally::burst)
      << added.substr(0, 400);
  EXPECT_TRUE(added.starts_with("tela: upgrade: origem recusada: http://aaaa")) << added.substr(0, 400);
  EXPECT_NE(added.find(" bytes cortados]\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace talvoro
