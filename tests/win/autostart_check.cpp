// Checks apply_autostart against the registry: for each start mode, the Run value
// "Talvoro" of the current user holds exactly the quoted path of this executable
// (and " --minimizado" for "minimizado"), or is absent. Ends with the value absent.
//
// Usage: autostart_check.exe          the table of cases; prints PASS
//        autostart_check.exe MODE     applies MODE and leaves the value for `reg query`
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

#include "lib/autostart.h"
#include "lib/settings.h"
#include "os/win32/wide_text.h"

namespace {

constexpr wchar_t run_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The value and its type; nullopt when absent.
std::optional<std::pair<std::wstring, DWORD>> read_value() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, run_key, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0;
  DWORD size = 0;
  std::optional<std::pair<std::wstring, DWORD>> out;
  if (RegQueryValueExW(key, L"Talvoro", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::wstring data(size / sizeof(wchar_t), L'\0');
    if (RegQueryValueExW(key, L"Talvoro", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
        ERROR_SUCCESS) {
      // The stored byte count includes the terminating NUL.
      if (data.empty() || data.back() != L'\0')
        data += L"<no NUL>";
      else
        data.pop_back();
      out = std::make_pair(data, type);
    }
  }
  RegCloseKey(key);
  return out;
}

void apply(const char* mode) {
  talvoro::Settings settings;
  settings.start_mode = mode;
  talvoro::apply_autostart(settings);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    apply(argv[1]);
    std::printf("PASS applied %s\n", argv[1]);
    return 0;
  }
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  const std::wstring quoted = L"\"" + std::wstring(path, n) + L"\"";
  struct Case {
    const char* mode;
    std::optional<std::wstring> want;
  };
  // The order matters: "off" is seen both with a value to delete and with none.
  const Case cases[] = {
      {"off", std::nullopt}, {"janela", quoted},       {"minimizado", quoted + L" --minimizado"},
      {"janela", quoted},    {"Janela", std::nullopt}, {"minimizado", quoted + L" --minimizado"},
      {"off", std::nullopt},
  };
  int failures = 0;
  for (const Case& c : cases) {
    apply(c.mode);
    const auto got = read_value();
    const bool ok = c.want ? (got && got->first == *c.want && got->second == REG_SZ) : !got;
    if (!ok) {
      ++failures;
      std::printf("FAIL %s: want %s, got %s (type %lu)\n", c.mode,
                  c.want ? talvoro::utf8_from_wide_lenient(*c.want).c_str() : "no value",
                  got ? talvoro::utf8_from_wide_lenient(got->first).c_str() : "no value", got ? got->second : 0ul);
    }
  }
  if (failures) return 1;
  std::printf("PASS autostart: %zu cases\n", std::size(cases));
  return 0;
}
