#pragma once
// Text rules shared by the settings, the request and the source listing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvoro {

// Unicode White_Space removed from both ends; malformed bytes are never space.
std::string trim_white_space(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

// An unsigned 64-bit decimal number: an optional leading "+", then digits only.
std::optional<std::uint64_t> parse_decimal_id(std::string_view text);

}  // namespace talvoro
