// The request parser reads the first text message of any client.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = talvoro::parse_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok() && r.error().empty()) __builtin_trap();
  return 0;
}
