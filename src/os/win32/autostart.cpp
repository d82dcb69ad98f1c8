#include "lib/autostart.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>

#include "os/win32/wide_text.h"

namespace talvoro {
namespace {

constexpr wchar_t run_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t value_name[] = L"Talvoro";

std::optional<std::wstring> executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return std::wstring(buf.data(), n);
    if (buf.size() > 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

void apply_autostart(const Settings& settings) noexcept {
  try {
    const auto exe = executable_path();
    if (!exe) return;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, run_key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      return;
    }
    // Written again even when unchanged, so a moved program corrects its entry; every
    // outcome is ignored, the settings file stays the source.
    if (auto command = autostart_command(utf8_from_wide_lenient(*exe), settings.start_mode)) {
      const std::wstring data = wide_from_utf8(*command);
      RegSetValueExW(key, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(key, value_name);
    }
    RegCloseKey(key);
  } catch (...) {
  }
}

}  // namespace talvoro
