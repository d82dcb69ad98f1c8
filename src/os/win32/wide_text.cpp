#include "os/win32/wide_text.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace talvoro {
namespace {

std::optional<std::string> convert(std::wstring_view wide, DWORD flags) {
  if (wide.empty()) return std::string();
  const int in = static_cast<int>(wide.size());
  const int len = WideCharToMultiByte(CP_UTF8, flags, wide.data(), in, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(len), '\0');
  if (WideCharToMultiByte(CP_UTF8, flags, wide.data(), in, out.data(), len, nullptr, nullptr) != len) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::string> utf8_from_wide(std::wstring_view wide) { return convert(wide, WC_ERR_INVALID_CHARS); }

std::string utf8_from_wide_lenient(std::wstring_view wide) { return convert(wide, 0).value_or(std::string()); }

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int in = static_cast<int>(text.size());
  const int len = MultiByteToWideChar(CP_UTF8, 0, text.data(), in, nullptr, 0);
  if (len <= 0) return {};
  std::wstring out(static_cast<std::size_t>(len), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), in, out.data(), len);
  return out;
}

bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace talvoro
