#pragma once
// UTF-8 rules shared by the settings and the source listing.
#include <string>
#include <string_view>

namespace talvoro {

// Unicode White_Space removed from both ends; malformed bytes are never space.
std::string trim_white_space(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

}  // namespace talvoro
