#pragma once
// The native half of the page bridge, apart from Qt: which calls exist, which the
// pages may make, argument checking with the bridge's rejection texts, and the reply
// form the page half reads.
#include <string>
#include <string_view>

#include "lib/result.h"
#include "lib/settings.h"
#include "shell/window_ops.h"

namespace talvoro {

// Path of the bridge under the shell host; calls are GET requests with the command
// in "c" and the JSON argument object in "a".
inline constexpr std::string_view bridge_path = "/.bridge";

enum class BridgeCommand { get_settings, save_settings, toggle_maximize, window, capture_access };

struct BridgeCall {
  BridgeCommand command;
  Settings incoming;     // save_settings: as sent, before normalisation
  WindowOp window_op{};  // window: the operation after "plugin:window|"
};

// The bridge's first wall: a call runs only when the document that made it is of the shell
// host (the engine names it, as the request's initiator) and it comes as the page half sends
// it, a GET. The room and every other origin get nothing.
bool bridge_caller_allowed(std::string_view scheme, std::string_view host, int port, std::string_view method);

// Checks a call before anything runs. Failures carry the page's rejection text:
// "Command {} not found", "Command {} not allowed by ACL", or
// "invalid args `{}` for command `{}`: {}". An args text that is not a JSON object
// counts as an object without members.
Result<BridgeCall> check_bridge_call(std::string_view command, std::string_view args_json);

// The record save_settings stores: address and mode normalised, microphone trimmed.
Settings settings_to_store(const Settings& incoming);

// The JSON object form of a record, as the pages receive it.
std::string settings_json(const Settings& settings);

// capture_access's answer: {"key":"<hex>","listening":<bool>}. Only the shell's pages can
// call the bridge, so the key stays out of the room's reach.
std::string capture_access_json(std::string_view key, bool listening);

// Reply bodies: {"ok":<json value>} resolves the page's promise, {"err":"text"}
// rejects it with the text.
std::string bridge_ok(std::string_view json_value);
std::string bridge_err(std::string_view text);

}  // namespace talvoro
