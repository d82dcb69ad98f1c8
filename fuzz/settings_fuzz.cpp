// The settings reader takes any file that lands in the settings folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = talvoro::parse_settings_json(text);
  if (!parsed) return 0;
  // What was read is written back in the file form and read again unchanged.
  auto again = talvoro::parse_settings_json(talvoro::settings_file_text(*parsed));
  if (!again || !(*again == *parsed)) __builtin_trap();
  const std::string url = talvoro::normalize_server_url(parsed->server_url);
  if (!url.starts_with("https://") && !url.starts_with("http://")) __builtin_trap();
  const std::string mode = talvoro::normalize_start_mode(parsed->start_mode);
  if (mode != "off" && mode != "janela" && mode != "minimizado") __builtin_trap();
  return 0;
}
