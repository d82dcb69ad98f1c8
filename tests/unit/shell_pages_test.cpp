#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "shell/pages.h"

namespace talvoro {
namespace {

TEST(ShellPages, RequestPathsFindTheirPage) {
  struct Case {
    std::string path, key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/settings.html"},
      {"/settings/", "/settings.html"},
      {"settings.html", "/settings.html"},
      {"/styles.css", "/styles.css"},
      {"/main.js/", "/main.js"},
      {"/inject.js", "/inject.js"},
      {"/nothing", "/index.html"},
      {"/main.js//", "/index.html"},  // only one trailing "/" is dropped
      {"/Settings", "/index.html"},   // keys are case-sensitive
      {"/.bridge", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_key_for(c.path), c.key) << "path " << c.path;
}

TEST(ShellPages, SixPagesWithTheirMediaTypes) {
  struct Case {
    std::string key, type;
  } cases[] = {
      {"/index.html", "text/html"},    {"/main.js", "text/javascript"},     {"/styles.css", "text/css"},
      {"/settings.html", "text/html"}, {"/settings.js", "text/javascript"}, {"/inject.js", "text/javascript"},
  };
  ASSERT_EQ(packed_pages().size(), std::size(cases));
  for (const auto& c : cases) {
    auto page = embedded_page(c.key);
    ASSERT_TRUE(page.ok()) << c.key;
    EXPECT_EQ(page->media_type, c.type) << c.key;
  }
  EXPECT_FALSE(embedded_page("/settings").ok());
  EXPECT_FALSE(embedded_page("").ok());
}

// The pages are the source files with CR LF line ends, and the injected script is
// the same bytes as the page "/inject.js".
TEST(ShellPages, ContentIsTheSourceWithCrLf) {
  for (const auto& p : packed_pages()) {
    std::ifstream in(std::string(TALVORO_SOURCE_DIR "/pages") + std::string(p.key), std::ios::binary);
    ASSERT_TRUE(in) << p.key;
    std::string source(std::istreambuf_iterator<char>(in), {});
    std::string expected;
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\r') continue;
      if (source[i] == '\n') expected.push_back('\r');
      expected.push_back(source[i]);
    }
    auto page = embedded_page(p.key);
    ASSERT_TRUE(page.ok()) << p.key;
    EXPECT_EQ(page->content, expected) << p.key;
    EXPECT_LT(p.compressed.size(), expected.size()) << p.key;
  }
  auto inject = embedded_page("/inject.js");
  ASSERT_TRUE(inject.ok());
  EXPECT_EQ(injected_script(), inject->content);
}

// The integration script tells the shell's pages by the host the shell serves them from.
TEST(ShellPages, IntegrationScriptKnowsTheShellHost) {
  EXPECT_NE(injected_script().find("const SHELL_HOST = '" + std::string(shell_host) + "';"), std::string_view::npos);
  EXPECT_EQ(std::string(shell_scheme) + "://" + std::string(shell_host), shell_origin);
}

}  // namespace
}  // namespace talvoro
