#pragma once
// Still pictures through GDI: a window's own rendering (PrintWindow with full
// content, which reaches windows drawn by the graphics card on Windows 8.1 and
// later) and a rectangle of the screen (BitBlt).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>

#include "capture/port.h"

namespace talvoro::win32 {

// The window at its current size as it renders itself, covered or not.
std::optional<Image> print_window(HWND window);

// What `source` shows in `rect` (in its coordinates).
std::optional<Image> blit_region(HDC source, const Rect& rect);

// What the screen shows in `rect`; parts outside every monitor come back black.
std::optional<Image> grab_screen_region(const Rect& rect);

}  // namespace talvoro::win32
