#include "shell/bridge.h"

#include <array>
#include <nlohmann/json.hpp>

#include "lib/text.h"
#include "shell/host.h"

namespace talvoro {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view window_prefix = "plugin:window|";

// The window group's other operations exist but change size, position, frame or stacking,
// which pages may not.
constexpr std::array refused_commands = {"plugin:window|set_size",
                                         "plugin:window|set_position",
                                         "plugin:window|set_min_size",
                                         "plugin:window|set_max_size",
                                         "plugin:window|set_decorations",
                                         "plugin:window|set_always_on_top",
                                         "plugin:window|set_fullscreen",
                                         "plugin:window|set_resizable",
                                         "plugin:window|set_title",
                                         "plugin:window|maximize",
                                         "plugin:window|unmaximize",
                                         "plugin:window|toggle_maximize",
                                         "plugin:window|center",
                                         "plugin:window|create",
                                         "plugin:window|destroy",
                                         "plugin:window|set_shadow",
                                         "plugin:window|set_skip_taskbar",
                                         "plugin:webview|create_webview",
                                         "plugin:webview|create_webview_window"};

template <std::size_t N>
bool listed(const std::array<const char*, N>& names, std::string_view name) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

// How the JSON reader names an unexpected value.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The reader's verdict on `incoming`: members in the order sent, type errors first,
// then the required members that are missing.
Result<Settings> read_settings(const json& v) {
  if (!v.is_object()) return fail("invalid type: " + describe(v) + ", expected struct Settings");
  for (const auto& [key, value] : v.items()) {
    if ((key == "server_url" || key == "start_mode" || key == "audio_device") && !value.is_string())
      return fail("invalid type: " + describe(value) + ", expected a string");
  }
  for (const char* key : {"server_url", "start_mode"})
    if (!v.contains(key)) return fail(std::string("missing field `") + key + "`");
  Settings s{v["server_url"].get<std::string>(), v["start_mode"].get<std::string>(), ""};
  if (v.contains("audio_device")) s.audio_device = v["audio_device"].get<std::string>();
  return s;
}

std::string invalid_args(std::string_view arg, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace

bool bridge_caller_allowed(std::string_view scheme, std::string_view host, int port, std::string_view method) {
  return is_shell_host(scheme, host, port) && method == "GET";
}

Result<BridgeCall> check_bridge_call(std::string_view command, std::string_view args_json) {
  const std::string name(command);
  if (command == "get_settings") return BridgeCall{BridgeCommand::get_settings, {}, {}};
  if (command == "toggle_maximize") return BridgeCall{BridgeCommand::toggle_maximize, {}, {}};
  if (command == "capture_access") return BridgeCall{BridgeCommand::capture_access, {}, {}};
  if (command.starts_with(window_prefix)) {
    if (auto op = window_op_named(command.substr(window_prefix.size())))
      return BridgeCall{BridgeCommand::window, {}, *op};
  }
  if (listed(refused_commands, command)) return fail("Command " + name + " not allowed by ACL");
  if (command != "save_settings") return fail("Command " + name + " not found");

  json args = json::parse(args_json.begin(), args_json.end(), nullptr, /*allow_exceptions=*/false);
  if (!args.is_object() || !args.contains("incoming"))
    return fail(invalid_args("incoming", name, "command " + name + " missing required key incoming"));
  auto incoming = read_settings(args["incoming"]);
  if (!incoming) return fail(invalid_args("incoming", name, incoming.error()));
  return BridgeCall{BridgeCommand::save_settings, std::move(incoming.value()), {}};
}

Settings settings_to_store(const Settings& incoming) {
  return Settings{normalize_server_url(incoming.server_url), normalize_start_mode(incoming.start_mode),
                  trim_white_space(incoming.audio_device)};
}

std::string capture_access_json(std::string_view key, bool listening) {
  nlohmann::json doc = nlohmann::json::object();
  doc["key"] = std::string(key);
  doc["listening"] = listening;
  return doc.dump();
}

std::string settings_json(const Settings& s) {
  json j;
  j["server_url"] = s.server_url;
  j["start_mode"] = s.start_mode;
  j["audio_device"] = s.audio_device;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string bridge_ok(std::string_view json_value) { return "{\"ok\":" + std::string(json_value) + "}"; }

std::string bridge_err(std::string_view text) {
  json j;
  j["err"] = std::string(text);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace talvoro
