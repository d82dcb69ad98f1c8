#include <gtest/gtest.h>

#include "shell/bridge.h"

namespace talvoro {
namespace {

constexpr const char* ok = "";

TEST(ShellBridge, CallsAreCheckedBeforeTheyRun) {
  struct Case {
    std::string command, args, rejection;
  } cases[] = {
      {"get_settings", "", ok},
      {"get_settings", "{\"x\":1}", ok},
      {"toggle_maximize", "", ok},
      {"plugin:window|minimize", "", ok},
      {"plugin:window|close", "{}", ok},
      {"plugin:window|start_dragging", "", ok},
      {"save_settings", R"({"incoming":{"server_url":"a","start_mode":"off"}})", ok},
      {"nope", "", "Command nope not found"},
      {"Get_settings", "", "Command Get_settings not found"},
      {"", "", "Command  not found"},
      {"plugin:window|fly", "", "Command plugin:window|fly not found"},
      {"plugin:window|set_size", "{}", "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:window|set_position", "", "Command plugin:window|set_position not allowed by ACL"},
      {"plugin:webview|create_webview_window", "", "Command plugin:webview|create_webview_window not allowed by ACL"},
      {"save_settings", "",
       "invalid args `incoming` for command `save_settings`: command save_settings missing required key incoming"},
      {"save_settings", "{}",
       "invalid args `incoming` for command `save_settings`: command save_settings missing required key incoming"},
      {"save_settings", "[1]",
       "invalid args `incoming` for command `save_settings`: command save_settings missing required key incoming"},
      {"save_settings", R"({"incoming":{"server_url":"a"}})",
       "invalid args `incoming` for command `save_settings`: missing field `start_mode`"},
      {"save_settings", R"({"incoming":{"start_mode":"off"}})",
       "invalid args `incoming` for command `save_settings`: missing field `server_url`"},
      {"save_settings", R"({"incoming":{"server_url":5,"start_mode":"off"}})",
       "invalid args `incoming` for command `save_settings`: invalid type: integer `5`, expected a string"},
      {"save_settings", R"({"incoming":{"server_url":"a","start_mode":"off","audio_device":null}})",
       "invalid args `incoming` for command `save_settings`: invalid type: null, expected a string"},
      {"save_settings", R"({"incoming":"x"})",
       "invalid args `incoming` for command `save_settings`: invalid type: string \"x\", expected struct Settings"},
      {"save_settings", R"({"incoming":null})",
       "invalid args `incoming` for command `save_settings`: invalid type: null, expected struct Settings"},
  };
  for (const auto& c : cases) {
    auto call = check_bridge_call(c.command, c.args);
    if (c.rejection.empty()) {
      EXPECT_TRUE(call.ok()) << c.command << " " << c.args << ": " << (call.ok() ? "" : call.error());
    } else {
      ASSERT_FALSE(call.ok()) << c.command << " " << c.args;
      EXPECT_EQ(call.error(), c.rejection);
    }
  }
}

TEST(ShellBridge, CallsCarryWhatTheCommandNeeds) {
  auto save = check_bridge_call("save_settings", R"({"incoming":{"start_mode":"janela","server_url":" x ","y":[]}})");
  ASSERT_TRUE(save.ok());
  EXPECT_EQ(save->command, BridgeCommand::save_settings);
  EXPECT_EQ(save->incoming, (Settings{" x ", "janela", ""}));

  auto drag = check_bridge_call("plugin:window|start_dragging", "");
  ASSERT_TRUE(drag.ok());
  EXPECT_EQ(drag->command, BridgeCommand::window);
  EXPECT_EQ(drag->window_op, WindowOp::start_dragging);
}

TEST(ShellBridge, OnlyShellDocumentsCallIt) {
  struct Case {
    std::string scheme, host;
    int port;
    std::string method;
    bool allowed;
  } cases[] = {
      {"talvoro", "talvoro", -1, "GET", true},
      {"talvoro", "talvoro", -1, "POST", false},
      {"talvoro", "talvoro", 80, "GET", false},
      {"talvoro", "evil", -1, "GET", false},
      {"http", "talvoro", -1, "GET", false},
      {"http", "127.0.0.1", 8080, "GET", false},
      {"", "", -1, "GET", false},  // no initiator: typed or opened by the engine itself
  };
  for (const auto& c : cases)
    EXPECT_EQ(bridge_caller_allowed(c.scheme, c.host, c.port, c.method), c.allowed)
        << c.scheme << "://" << c.host << ":" << c.port << " " << c.method;
}

// Every operation of the table reaches the dispatch, and nothing else of the window group does.
TEST(ShellBridge, WindowOperationsComeFromTheOneTable) {
  for (const auto& entry : window_ops) {
    auto call = check_bridge_call("plugin:window|" + std::string(entry.name), "");
    ASSERT_TRUE(call.ok()) << entry.name;
    EXPECT_EQ(call->window_op, entry.op);
  }
  EXPECT_EQ(check_bridge_call("plugin:window|set_size", "").error(),
            "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(check_bridge_call("plugin:window|", "").error(), "Command plugin:window| not found");
}

TEST(ShellBridge, StoredRecordIsNormalisedAndTrimmed) {
  EXPECT_EQ(settings_to_store({"", "Janela", " \tmic\xC2\xA0"}),
            (Settings{std::string(default_server_url), "off", "mic"}));
  EXPECT_EQ(settings_to_store({" sala.org/x ", "minimizado", "a b"}),
            (Settings{"https://sala.org/x", "minimizado", "a b"}));
}

TEST(ShellBridge, RepliesAreJson) {
  EXPECT_EQ(settings_json({"http://a/\"", "off", ""}),
            R"({"server_url":"http://a/\"","start_mode":"off","audio_device":""})");
  EXPECT_EQ(bridge_ok("true"), R"({"ok":true})");
  EXPECT_EQ(bridge_err("não achei o monitor"), "{\"err\":\"não achei o monitor\"}");
}

}  // namespace
}  // namespace talvoro
