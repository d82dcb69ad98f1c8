#include "server/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/fs.h"

namespace talvoro {
namespace {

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
  const std::size_t start = read_whole_file(path).value_or("").size();
  log_line("tela aberta kind=window\nFORGED\r\nX audio=false");
  log_line("tela fechada");
  EXPECT_EQ(read_whole_file(path).value_or("").substr(start),
            "tela aberta kind=window\\nFORGED\\r\\nX audio=false\n"
            "tela fechada\n");
}

}  // namespace
}  // namespace talvoro
