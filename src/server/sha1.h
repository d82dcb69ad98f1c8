#pragma once
// SHA-1, needed only for the WebSocket handshake's accept key.
#include <array>
#include <cstdint>
#include <string_view>

namespace talvoro {

std::array<std::uint8_t, 20> sha1(std::string_view data);

}  // namespace talvoro
