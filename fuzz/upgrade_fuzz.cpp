// The upgrade parser sees raw bytes from any local process.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto p = talvoro::parse_upgrade_request(bytes);
  if (p.status == talvoro::HeadStatus::Complete) {
    if (p.head_size > size) __builtin_trap();
    (void)talvoro::upgrade_response(p.request.key);
  }
  // Any prefix of a complete request is either incomplete or already malformed.
  if (size > 0) {
    auto q = talvoro::parse_upgrade_request(bytes.substr(0, size - 1));
    if (p.status == talvoro::HeadStatus::Malformed && q.status == talvoro::HeadStatus::Complete && q.head_size < size) {
      // A complete head never depends on the bytes after it.
      __builtin_trap();
    }
  }
  return 0;
}
