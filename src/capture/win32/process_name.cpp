#include "capture/win32/process_name.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>

#include "os/win32/wide_text.h"

namespace talvoro::win32 {

std::string process_name(std::uint32_t process_id) {
  if (process_id == 0) return {};
  // PROCESS_QUERY_INFORMATION | PROCESS_VM_READ: an elevated process refuses it to an
  // unelevated caller, and its window is then listed without a name.
  const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
  if (!process) return {};
  wchar_t name[260];
  const DWORD got = GetModuleBaseNameW(process, nullptr, name, 260);
  CloseHandle(process);
  if (got == 0) return {};
  return utf8_from_wide(std::wstring_view(name, got)).value_or(std::string());
}

}  // namespace talvoro::win32
