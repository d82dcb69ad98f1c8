#pragma once
// RFC 4648 base64, standard alphabet, "=" padding, no line breaks: thumbnails and
// the WebSocket handshake both need exactly this form.
#include <cstdint>
#include <span>
#include <string>

namespace talvoro {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace talvoro
