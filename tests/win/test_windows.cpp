// Test windows for the Windows capture tests: two shareable windows in solid colours
// with UTF-8 titles, and three that the listing must leave out (a tool window, a
// 50 x 50 window, a minimised window). Prints one JSON line with their handles once
// every window is shown and painted, then keeps them until its standard input ends.
// The red window's class paints its background, which PrintWindow reproduces anywhere;
// the green one draws only in WM_PAINT, as windows that PrintWindow may return black
// (Wine's, without full-content rendering), so its thumbnail and share show the screen
// fallback there.
//
// Usage: test_windows.exe
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>

#include "os/win32/wide_text.h"
#include "solid_window.h"

namespace {

struct Planned {
  const char* key;
  const char* title;  // UTF-8
  COLORREF colour;
  bool paint_only;
  int x, y, width, height;
  DWORD ex_style;
  int show;
};

// Colours far apart, so a thumbnail's mean colour names its window.
constexpr Planned planned[] = {
    {"red", "Talvoro vermelho \xC3\xA7\xC3\xA3o \xE2\x9C\x93", RGB(220, 30, 30), false, 40, 40, 420, 300, 0,
     SW_SHOWNORMAL},
    {"green", "\xC3\x81rvore verde \xE6\xA3\xAE", RGB(30, 200, 60), true, 500, 60, 360, 280, 0, SW_SHOWNORMAL},
    {"tool", "Talvoro ferramenta", RGB(40, 40, 220), false, 80, 400, 300, 200, WS_EX_TOOLWINDOW, SW_SHOWNORMAL},
    {"small", "Talvoro pequena", RGB(230, 200, 20), false, 900, 400, 50, 50, 0, SW_SHOWNORMAL},
    {"minimised", "Talvoro minimizada", RGB(200, 40, 200), false, 600, 380, 300, 200, 0, SW_SHOWMINNOACTIVE},
};

}  // namespace

int main() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  std::string line = "{";
  for (const Planned& plan : planned) {
    const std::wstring class_name = L"TalvoroTest_" + talvoro::wide_from_utf8(plan.key);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = talvoro::win_check::solid_window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    const HBRUSH brush = CreateSolidBrush(plan.colour);
    wc.hbrBackground = plan.paint_only ? nullptr : brush;
    wc.lpszClassName = class_name.c_str();
    if (!RegisterClassExW(&wc)) {
      std::printf("FAIL RegisterClassExW %lu\n", GetLastError());
      return 1;
    }
    // The 50 x 50 window has no caption, so the system keeps it that small.
    const DWORD style = plan.width < 80 ? WS_POPUP : WS_OVERLAPPEDWINDOW;
    HWND window = CreateWindowExW(plan.ex_style, class_name.c_str(), talvoro::wide_from_utf8(plan.title).c_str(), style,
                                  plan.x, plan.y, plan.width, plan.height, nullptr, nullptr, instance, nullptr);
    if (!window) {
      std::printf("FAIL CreateWindowExW %lu\n", GetLastError());
      return 1;
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(brush));
    ShowWindow(window, plan.show);
    UpdateWindow(window);
    if (line.size() > 1) line += ",";
    line += "\"" + std::string(plan.key) + "\":\"" + std::to_string(reinterpret_cast<std::uintptr_t>(window)) + "\"";
  }
  line += ",\"pid\":" + std::to_string(GetCurrentProcessId()) + "}";

  // Let every window be mapped and painted before anyone looks.
  const DWORD until = GetTickCount() + 700;
  MSG msg;
  while (GetTickCount() < until) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(10);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  const DWORD main_thread = GetCurrentThreadId();
  std::thread([main_thread] {
    while (std::fgetc(stdin) != EOF) {
    }
    PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
  }).detach();
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
