#pragma once
// Reading a drawable's pixels and turning them into the images the core takes: the
// one place where X image formats are converted.
#include <cstdint>
#include <vector>

#include "capture/encode.h"
#include "capture/port.h"
#include "capture/x11/xlib.h"

namespace talvoro::x11 {

// One image for repeated reads of a drawable area, through shared memory when the
// server offers it (allocated once, reused while the size stays the same), else
// through XGetImage. Tests turn shared memory off to try the XGetImage path.
class ImageReader {
 public:
  explicit ImageReader(Display* dpy, bool shared_memory = true);
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;
  // Reads the area; the image stays valid until the next call. nullptr on failure.
  XImage* read(Drawable d, int x, int y, unsigned width, unsigned height, unsigned depth, Visual* visual);

 private:
  void release();
  Display* dpy_;
  bool use_shm_;
  XImage* image_ = nullptr;
  bool image_is_shm_ = false;
  XShmSegmentInfo shm_{};
};

// True when the image's pixels already are blue, green, red, unused in memory.
bool is_bgrx(const XImage& image);

// Copies a blue-first XImage (is_bgrx) into blue-first rows, or converts other
// formats pixel by pixel.
void copy_pixels(const XImage& image, std::uint8_t* out, std::size_t out_pitch);

// The image as the core reads it: its own memory when blue-first, else converted
// into `converted` (which must outlive the view).
SourceImage image_view(const XImage& image, std::vector<std::uint8_t>& converted);

// A grabbed still picture (blue-first rows of exactly 4 * width bytes).
Image owned_image(const XImage& image);

// The calling thread's reader on its own connection (thread_display).
ImageReader& thread_reader(Display* dpy);

}  // namespace talvoro::x11
