#include "capture/sources.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_platform.h"

namespace talvoro {
namespace {

using testing::FakePlatform;

std::vector<std::string> titles(const SourceList& list) {
  std::vector<std::string> out;
  const auto json = nlohmann::json::parse(list.reply);
  for (const auto& w : json["windows"]) out.push_back(w["title"]);
  return out;
}

TEST(Sources, FiltersInOrderAndSortsByUtf8Bytes) {
  FakePlatform p;
  p.add(1, "Ábaco");
  p.add(2, "\u2003abc\u00a0\t");
  p.add(3, "Zeta");
  p.add(4, "Dup");
  p.add(5, "Configurações");
  p.add(6, "Dup");
  p.add(7, " \u3000 ");                       // white space only
  p.add(8, "Propria").facts.process_id = 42;  // this program
  p.add(9, "Estreita", {0, 0, 79, 300});      // under 80 wide
  p.add(10, "Baixa", {0, 0, 300, 79});
  p.add(11, "Fora").facts.placed = false;
  p.add(12, "Escondida").facts.cloaked = true;
  p.add(13, "Ferramenta").candidate = false;
  auto& host = p.add(14, "CONFIGURAÇÕES");  // settings app host: always dropped
  host.facts.process_name = "ApplicationFrameHost.exe";
  auto& store = p.add(15, "Loja");  // another store app: kept
  store.facts.process_name = "ApplicationFrameHost.exe";
  auto& sys = p.add(16, "Settings");  // kept while not minimised
  sys.facts.process_name = "SystemSettings.exe";
  auto& sys_min = p.add(17, "settings");
  sys_min.facts.process_name = "SystemSettings.exe";
  sys_min.facts.minimised = true;
  p.add(18, "Sem dono", {0, 0, 80, 80}).facts.process_id = 0;  // pid 0 does not skip

  const SourceList list = enumerate_sources(p);
  EXPECT_EQ(titles(list), (std::vector<std::string>{"Configurações", "Dup", "Dup", "Loja", "Sem dono", "Settings",
                                                    "Zeta", "abc", "Ábaco"}));
  const auto json = nlohmann::json::parse(list.reply);
  EXPECT_EQ(json["windows"][1]["id"], "4");
  EXPECT_EQ(json["windows"][2]["id"], "6");
  // Records keep the enumeration order.
  std::vector<std::string> ids;
  for (const auto& r : list.records) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "15", "16", "18"}));
}

TEST(Sources, KeepsThirtyAndWritesCompactSortedJson) {
  FakePlatform p;
  for (int i = 31; i >= 1; --i) p.add(static_cast<WindowId>(i), "W" + std::to_string(100 + i));
  p.monitor_list = {MonitorFacts{7, "\\\\.\\DISPLAY3", std::nullopt, std::string("Generic PnP"), {}},
                    MonitorFacts{8, "\\\\.\\DISPLAY1", std::string(""), std::string("x"), {}},
                    MonitorFacts{9, "2", std::nullopt, std::nullopt, {}},
                    MonitorFacts{10, "\\\\.\\DISPLAYx", std::nullopt, std::nullopt, {}}};
  const SourceList list = enumerate_sources(p);
  const auto got = titles(list);
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ(got.back(), "W130");  // "W131" sorts last and is cut
  EXPECT_EQ(list.records.size(), 33u);
  EXPECT_EQ(list.records.front().id, "30");
  EXPECT_NE(
      list.reply.find(R"({"monitors":[{"id":"3","name":"Generic PnP"},{"id":"1","name":""},)"
                      R"({"id":"2","name":"Monitor 2"}],"windows":[{"id":"1","process":"app.exe","title":"W101"})"),
      std::string::npos)
      << list.reply;
}

// Bytes in no encoding are not text: such a title reads as empty (the window is left
// out), such a process name as empty; the reply stays valid JSON.
TEST(Sources, TitlesAndProcessNamesThatAreNotUtf8ReadAsEmpty) {
  FakePlatform p;
  p.add(1, std::string("Bad\xff"));
  p.add(2, std::string("\xC0\xA0Overlong"));
  p.add(3, "Boa").facts.process_name = std::string("app\xff.exe");
  const auto json = nlohmann::json::parse(enumerate_sources(p).reply);
  ASSERT_EQ(json["windows"].size(), 1u);
  EXPECT_EQ(json["windows"][0]["title"], "Boa");
  EXPECT_EQ(json["windows"][0]["process"], "");
}

TEST(Sources, StrictUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"Janela", true},
      {"configura\xC3\xA7\xC3\xB5"
       "es",
       true},                       // ç õ
      {"\xE2\x82\xAC", true},       // U+20AC, three bytes
      {"\xF0\x9F\x98\x80", true},   // U+1F600, four bytes
      {"\xC2\x80", true},           // U+0080, the smallest two-byte form
      {"\xED\x9F\xBF", true},       // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},       // U+E000, just above them
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong "/"
      {"\xC1\xBF", false},          // overlong U+007F
      {"\xC0\xA0", false},          // overlong space
      {"\xE0\x80\xAF", false},      // overlong "/", three bytes
      {"\xE0\x9F\xBF", false},      // overlong U+07FF
      {"\xF0\x80\x80\xAF", false},  // overlong "/", four bytes
      {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
      {"\xED\xA0\x80", false},      // U+D800, a surrogate
      {"\xED\xBF\xBF", false},      // U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"a\x80", false},     // lone continuation byte
      {"\xE2\x82", false},  // cut short
      {"\xC3"
       "a",
       false},
  };
  for (const auto& [text, valid] : cases) {
    std::string hex;
    for (unsigned char ch : text) hex += std::to_string(ch) + " ";
    EXPECT_EQ(is_utf8(text), valid) << hex;
  }
}

TEST(Sources, DecimalIds) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"123", 123},
      {"+123", 123},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_decimal_id(text), want) << text;
}

TEST(Sources, TrimAndLower) {
  EXPECT_EQ(trim_white_space("\u00a0\u2028 a b\u3000\u205f"), "a b");
  EXPECT_EQ(trim_white_space("\u200b x"), "\u200b x");  // zero-width space is not White_Space
  // Overlong forms of white space are not white space.
  EXPECT_EQ(trim_white_space("\xC0\xA0x\xE0\x80\xA0"), "\xC0\xA0x\xE0\x80\xA0");
  EXPECT_EQ(trim_white_space("\xE0\x82\x85x"), "\xE0\x82\x85x");  // overlong U+0085
  EXPECT_EQ(lower_text("CONFIGURAÇÕES Ábaco"), "configurações ábaco");
}

TEST(Sources, FindMonitorAndWindow) {
  FakePlatform p;
  p.monitor_list = {MonitorFacts{7, "\\\\.\\DISPLAY3", std::nullopt, std::nullopt, {1, 2, 3, 4}}};
  EXPECT_EQ(find_monitor(p, 3)->handle, 7u);
  EXPECT_EQ(find_monitor(p, 0).error(), "The monitor index must be greater than zero.");
  EXPECT_EQ(find_monitor(p, 1).error(), "Failed to find the specified monitor.");
  p.monitors_fail = true;
  EXPECT_EQ(find_monitor(p, 3).error(), "A Windows API call failed: sem monitores");

  p.add(5, "A");
  p.add(6, "B").candidate = false;
  EXPECT_EQ(find_candidate_window(p, 5).value(), std::optional<WindowId>(5));
  EXPECT_EQ(find_candidate_window(p, 6).value(), std::nullopt);
}

}  // namespace
}  // namespace talvoro
