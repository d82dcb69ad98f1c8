#pragma once
// A window procedure that paints the client area with the brush kept in the window's
// GWLP_USERDATA, only in WM_PAINT: what a grab sees is the window's own drawing.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace talvoro::win_check {

inline LRESULT CALLBACK solid_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    FillRect(dc, &client, reinterpret_cast<HBRUSH>(GetWindowLongPtrW(window, GWLP_USERDATA)));
    EndPaint(window, &paint);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace talvoro::win_check
