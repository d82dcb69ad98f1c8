#pragma once
// The graphics-capture engine's frame pool: free-threaded, one buffer, red-first pixels
// (what the encoder reads as they are) where the system takes that format. Windows 10's
// pools are documented for blue-first and 16-bit float only; one that refuses red-first
// gets blue-first, and the frames are read in that order.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

#include "capture/encode.h"
#include "capture/win32/winrt_capture.h"

namespace talvoro::win32 {

struct FramePoolFormat {
  std::int32_t pixel_format = winrt::pixel_format_r8g8b8a8;
  PixelOrder order = PixelOrder::RedFirst;
};

// Creates the pool for `device` at `size`; `format` tells which format it took, for
// reading its frames and for re-creating it at a new size.
HRESULT create_frame_pool(winrt::IDirect3D11CaptureFramePoolStatics2* statics, IInspectable* device,
                          winrt::SizeInt32 size, winrt::IDirect3D11CaptureFramePool** pool, FramePoolFormat& format);

}  // namespace talvoro::win32
