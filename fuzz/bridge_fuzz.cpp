// The bridge's argument reader takes whatever a shell page puts in a call: the command
// name, a NUL, then the argument text.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "lib/settings.h"
#include "shell/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nul = input.find('\0');
  std::string_view command = input.substr(0, nul);
  std::string_view args = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  auto call = talvoro::check_bridge_call(command, args);
  if (!call) {
    if (call.error().empty()) __builtin_trap();
    // The rejection reaches the page as a JSON reply whatever bytes it quotes.
    if (nlohmann::json::parse(talvoro::bridge_err(call.error()), nullptr, false).is_discarded()) __builtin_trap();
    return 0;
  }
  if (call->command == talvoro::BridgeCommand::save_settings) {
    const talvoro::Settings stored = talvoro::settings_to_store(call->incoming);
    // What the pages get back is one JSON object of the stored record.
    auto echoed = nlohmann::json::parse(talvoro::settings_json(stored), nullptr, false);
    if (!echoed.is_object() || echoed.size() != 3) __builtin_trap();
    auto file = talvoro::parse_settings_json(talvoro::settings_file_text(stored));
    if (!file || !(*file == stored)) __builtin_trap();
  }
  return 0;
}
