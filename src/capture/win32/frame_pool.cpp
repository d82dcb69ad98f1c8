#include "capture/win32/frame_pool.h"

namespace talvoro::win32 {

HRESULT create_frame_pool(winrt::IDirect3D11CaptureFramePoolStatics2* statics, IInspectable* device,
                          winrt::SizeInt32 size, winrt::IDirect3D11CaptureFramePool** pool, FramePoolFormat& format) {
  *pool = nullptr;
  const FramePoolFormat choices[] = {{winrt::pixel_format_r8g8b8a8, PixelOrder::RedFirst},
                                     {winrt::pixel_format_b8g8r8a8, PixelOrder::BlueFirst}};
  HRESULT hr = E_FAIL;
  for (const FramePoolFormat& choice : choices) {
    hr = statics->CreateFreeThreaded(device, choice.pixel_format, 1, size, pool);
    if (SUCCEEDED(hr) && *pool) {
      format = choice;
      return hr;
    }
    if (SUCCEEDED(hr)) hr = E_POINTER;
  }
  return hr;
}

}  // namespace talvoro::win32
