#pragma once
// Top-level windows: the candidate test, their enumeration and what the listing
// rules read about each one.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <vector>

#include "capture/port.h"
#include "lib/result.h"

namespace talvoro::win32 {

inline HWND to_hwnd(WindowId window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }
inline WindowId to_window_id(HWND window) { return reinterpret_cast<std::uintptr_t>(window); }

// Visible, with a client rectangle, not a child and not a tool window.
bool is_candidate_window(HWND window);

// Every candidate window in EnumWindows order; failure: the system's text.
Result<std::vector<WindowId>> enumerate_candidate_windows();

// The window's outer rectangle in screen coordinates.
std::optional<Rect> outer_rect(HWND window);

WindowFacts read_window_facts(HWND window);

// The process of the CoreWindow that `frame` (owned by `frame_pid`) hosts; 0 when none
// of another process.
std::uint32_t hosted_process(HWND frame, DWORD frame_pid);

}  // namespace talvoro::win32
