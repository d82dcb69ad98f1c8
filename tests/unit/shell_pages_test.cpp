#include <gtest/gtest.h>

#include <filesystem>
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

TEST(ShellPages, EveryPageWithItsMediaType) {
  struct Case {
    std::string key, type;
  } cases[] = {
      {"/index.html", "text/html"},      {"/main.js", "text/javascript"},     {"/styles.css", "text/css"},
      {"/settings.html", "text/html"},   {"/settings.js", "text/javascript"}, {"/inject.js", "text/javascript"},
      {"/picker.js", "text/javascript"},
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

std::string source_with_crlf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in) << file;
  std::string source(std::istreambuf_iterator<char>(in), {});
  std::string out;
  for (char c : source) {
    if (c == '\r') continue;
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// The pages are the source files with CR LF line ends; the integration script is joined
// from every module of pages/inject/ into one function, and the injected script is the same
// bytes as the page "/inject.js".
TEST(ShellPages, ContentIsTheSourceWithCrLf) {
  const std::filesystem::path pages = TALVORO_SOURCE_DIR "/pages";
  for (const auto& p : packed_pages()) {
    auto page = embedded_page(p.key);
    ASSERT_TRUE(page.ok()) << p.key;
    EXPECT_LT(p.compressed.size(), page->content.size()) << p.key;
    if (p.key == "/inject.js") continue;
    EXPECT_EQ(page->content, source_with_crlf(pages / p.key.substr(1))) << p.key;
  }
  auto inject = embedded_page("/inject.js");
  ASSERT_TRUE(inject.ok());
  EXPECT_EQ(injected_script(), inject->content);
  EXPECT_TRUE(inject->content.starts_with("// inject.js, joined at build time from inject/"));
  EXPECT_TRUE(inject->content.ends_with("\r\n})();\r\n"));
  std::size_t modules = 0;
  for (const auto& entry : std::filesystem::directory_iterator(pages / "inject")) {
    ++modules;
    EXPECT_NE(inject->content.find(source_with_crlf(entry.path())), std::string::npos) << entry.path();
  }
  EXPECT_GT(modules, 1u);
  EXPECT_EQ(device_ids_source(), source_with_crlf(pages / "device-ids.js"));
}

// The integration script tells the shell's pages by the host the shell serves them from.
TEST(ShellPages, IntegrationScriptKnowsTheShellHost) {
  EXPECT_NE(injected_script().find("const SHELL_HOST = '" + std::string(shell_host) + "';"), std::string_view::npos);
  EXPECT_EQ(std::string(shell_scheme) + "://" + std::string(shell_host), shell_origin);
}

}  // namespace
}  // namespace talvoro
