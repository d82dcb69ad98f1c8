#include "os/thread_name.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace talvoro {

void set_current_thread_name(std::string_view name) noexcept {
  // SetThreadDescription is missing on older systems and in some Wine builds.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static auto fn = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!fn) return;
  try {
    std::wstring wide(name.begin(), name.end());  // thread names are ASCII
    fn(GetCurrentThread(), wide.c_str());
  } catch (...) {
  }
}

}  // namespace talvoro
