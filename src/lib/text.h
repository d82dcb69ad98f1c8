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

// Appends the backslash escape of a control byte: \b \f \n \r \t where one exists,
// otherwise `long_prefix` and two hex digits ("\\u00" for JSON, "\\x" for the log).
void append_control_escape(std::string& out, unsigned char c, std::string_view long_prefix);

}  // namespace talvoro
