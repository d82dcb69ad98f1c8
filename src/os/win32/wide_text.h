#pragma once
// UTF-16 texts of the Windows API and the program's UTF-8 texts.
#include <optional>
#include <string>
#include <string_view>

namespace talvoro {

// Strict: a text with a lone surrogate is no text (nullopt).
std::optional<std::string> utf8_from_wide(std::wstring_view wide);

// As a text is displayed: a lone surrogate becomes U+FFFD.
std::string utf8_from_wide_lenient(std::wstring_view wide);

// Invalid UTF-8 sequences become U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

// True when the program runs under Wine rather than Windows: tests then report the
// calls Wine does not implement as skips.
bool running_under_wine();

}  // namespace talvoro
