// The Windows bodies of the OS facilities the capture side leans on: thread names
// (SetThreadDescription, loaded at run time) and the data folder beside the .exe.
//
// Usage: os_check.exe     prints PASS when every case holds
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>

#include "check.h"
#include "lib/data_dir.h"
#include "os/fs.h"
#include "os/thread_name.h"
#include "os/win32/wide_text.h"

namespace {

using talvoro::win_check::check;

using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

}  // namespace

int main() {
  const auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get_description) {
    if (talvoro::running_under_wine()) {
      std::printf("SKIP thread names (this Wine has no GetThreadDescription)\n");
    } else {
      check(false, "GetThreadDescription missing on Windows 10");
    }
  } else {
    // The names the program gives its threads, each on a thread of its own.
    for (const char* name : {"talvoro-tela", "talvoro-tela-soft", "talvoro-som"}) {
      std::string got;
      std::thread([&] {
        talvoro::set_current_thread_name(name);
        PWSTR text = nullptr;
        if (SUCCEEDED(get_description(GetCurrentThread(), &text)) && text) {
          got = talvoro::utf8_from_wide_lenient(text);
          LocalFree(text);
        }
      }).join();
      check(got == name, std::string("thread name ") + name + ": [" + got + "]");
    }
  }

  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  const std::filesystem::path exe(std::wstring(path, n));
  const auto dir = talvoro::executable_dir();
  check(dir && *dir == exe.parent_path(), "executable_dir is the .exe's folder");
  const auto data = talvoro::data_dir();
  check(data && *data == exe.parent_path(), "data_dir is the .exe's folder");
  return talvoro::win_check::finish("os");
}
