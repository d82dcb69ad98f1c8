#include "capture/win32/gdi_grab.h"

namespace talvoro::win32 {
namespace {

// A memory context with a bitmap of the wanted size selected into it; every object
// is given back on every path.
class MemoryCanvas {
 public:
  MemoryCanvas(HDC compatible_with, int width, int height) : width_(width), height_(height) {
    dc_ = CreateCompatibleDC(compatible_with);
    if (!dc_) return;
    bitmap_ = CreateCompatibleBitmap(compatible_with, width, height);
    if (!bitmap_) return;
    previous_ = SelectObject(dc_, bitmap_);
  }
  ~MemoryCanvas() {
    deselect();
    if (bitmap_) DeleteObject(bitmap_);
    if (dc_) DeleteDC(dc_);
  }
  MemoryCanvas(const MemoryCanvas&) = delete;
  MemoryCanvas& operator=(const MemoryCanvas&) = delete;

  bool ready() const { return dc_ && bitmap_ && previous_ && previous_ != HGDI_ERROR; }
  HDC dc() const { return dc_; }

  // 32-bit top-down blue-first pixels of the bitmap. The bitmap is taken out of the
  // context first, as GetDIBits asks.
  std::optional<Image> read() {
    deselect();
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width_;
    info.bmiHeader.biHeight = -height_;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    Image image;
    image.width = static_cast<std::uint32_t>(width_);
    image.height = static_cast<std::uint32_t>(height_);
    image.pixels.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4, 0);
    if (GetDIBits(dc_, bitmap_, 0, static_cast<UINT>(height_), image.pixels.data(), &info, DIB_RGB_COLORS) == 0) {
      return std::nullopt;
    }
    return image;
  }

 private:
  void deselect() {
    if (previous_ && previous_ != HGDI_ERROR) SelectObject(dc_, previous_);
    previous_ = nullptr;
  }

  int width_;
  int height_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
};

class ScreenDc {
 public:
  ScreenDc() : dc_(GetDC(nullptr)) {}
  ~ScreenDc() {
    if (dc_) ReleaseDC(nullptr, dc_);
  }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

}  // namespace

std::optional<Image> print_window(HWND window) {
  RECT r{};
  if (!GetWindowRect(window, &r)) return std::nullopt;
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return std::nullopt;
  ScreenDc screen;
  if (!screen.get()) return std::nullopt;
  MemoryCanvas canvas(screen.get(), width, height);
  if (!canvas.ready()) return std::nullopt;
  if (!PrintWindow(window, canvas.dc(), PW_RENDERFULLCONTENT)) return std::nullopt;
  return canvas.read();
}

std::optional<Image> blit_region(HDC source, const Rect& rect) {
  if (rect.width <= 0 || rect.height <= 0) return std::nullopt;
  MemoryCanvas canvas(source, rect.width, rect.height);
  if (!canvas.ready()) return std::nullopt;
  if (!BitBlt(canvas.dc(), 0, 0, rect.width, rect.height, source, rect.left, rect.top, SRCCOPY)) return std::nullopt;
  return canvas.read();
}

std::optional<Image> grab_screen_region(const Rect& rect) {
  ScreenDc screen;
  if (!screen.get()) return std::nullopt;
  return blit_region(screen.get(), rect);
}

}  // namespace talvoro::win32
