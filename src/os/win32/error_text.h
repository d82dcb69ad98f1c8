#pragma once
#include <string>

namespace talvoro {

// The system's message for a Win32 or Winsock error code, in UTF-8, followed by the
// code itself ("... (erro 10048)"); `fallback` stands in when the system has no text.
std::string windows_error_text(unsigned long code, const char* fallback = "");

}  // namespace talvoro
