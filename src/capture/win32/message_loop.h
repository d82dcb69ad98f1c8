#pragma once
// The capture thread's message loops. The first ends on WM_QUIT (a stop, a closed item, a
// frame error); the second waits for the dispatcher queue's shutdown to complete, which
// says so with a message of our own: a stop or a close posted late sends a second
// WM_QUIT, and that must not end the wait while the queue is still shutting down.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace talvoro::win32 {

inline constexpr UINT queue_shut_down = WM_APP + 0x2A1;

// Dispatches the thread's messages until a thread message `until` arrives (WM_QUIT or
// queue_shut_down); other quits are dropped. False when GetMessageW failed.
inline bool run_messages_until(UINT until) {
  MSG msg;
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) return false;
    if (msg.message == until && msg.hwnd == nullptr) return true;
    if (got == 0) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace talvoro::win32
