/*
 * Reads an area of an X drawable into an XImage and hands its pixels on as rows of four bytes,
 * blue first. The reader owns one image at a time, in a shared memory segment while that works and
 * from XGetImage otherwise, and each new read may overwrite or free the last one. The conversion
 * half tests the format once: matching pixels are viewed or copied as they lie, others are scaled
 * channel by channel. A view of matching pixels borrows the reader's memory, so it must be used
 * before the next read.
 */
#include "capture/x11/image.h"

#include <cstring>
#include <memory>

#include "capture/x11/error_trap.h"

namespace talvoro::x11 {

ImageReader::ImageReader(Display* dpy, bool shared_memory)
    : dpy_(dpy), use_shm_(shared_memory && XShmQueryExtension(dpy) != 0) {}

ImageReader::~ImageReader() { release(); }

// The server's detach is synced before the segment is unmapped here. XDestroyImage leaves a shared
// image's pixels alone, hence the shmdt, while for an XGetImage image it frees them too.
void ImageReader::release() {
  if (!image_) return;
  if (image_is_shm_) {
    XShmDetach(dpy_, &shm_);
    XSync(dpy_, False);
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
  } else {
    XDestroyImage(image_);
  }
  image_ = nullptr;
  image_is_shm_ = false;
}

XImage* ImageReader::read(Drawable d, int x, int y, unsigned width, unsigned height, unsigned depth, Visual* visual) {
  if (use_shm_) {
    const bool fits = image_ && image_is_shm_ && static_cast<unsigned>(image_->width) == width &&
                      static_cast<unsigned>(image_->height) == height && static_cast<unsigned>(image_->depth) == depth;
    if (!fits) {
      // Must come before shm_ is filled again, since release() needs the old segment's address.
      release();
      XImage* image = XShmCreateImage(dpy_, visual, depth, ZPixmap, nullptr, &shm_, width, height);
      if (image) {
        // Rows may be padded: 101 pixels of 16 bits take 202 bytes, or 204 with 32-bit padding.
        const auto bytes = static_cast<std::size_t>(image->bytes_per_line) * height;
        shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        // A failed shmget is turned into shmat's own failure value, so one test covers both.
        void* addr = shm_.shmid >= 0 ? shmat(shm_.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
        if (addr != reinterpret_cast<void*>(-1)) {
          shm_.shmaddr = image->data = static_cast<char*>(addr);
          shm_.readOnly = False;
          ErrorTrap trap(dpy_);
          XShmAttach(dpy_, &shm_);
          // XShmAttach reports refusal only through an X error, so failed() waits for the answer.
          // This also ensures the server has dealt with the attach before the segment is marked
          // for removal.
          const bool attached = !trap.failed();
          // Marked for removal now: the segment goes away with its last user.
          shmctl(shm_.shmid, IPC_RMID, nullptr);
          if (attached) {
            image_ = image;
            image_is_shm_ = true;
          } else {
            shmdt(addr);
            image->data = nullptr;
            XDestroyImage(image);
            // Shared memory stays off for this reader from here on, and this same call carries on
            // with XGetImage.
            use_shm_ = false;
          }
        } else {
          if (shm_.shmid >= 0) shmctl(shm_.shmid, IPC_RMID, nullptr);
          XDestroyImage(image);
          use_shm_ = false;
        }
      } else {
        use_shm_ = false;
      }
    }
    if (image_ && image_is_shm_) {
      ErrorTrap trap(dpy_);
      const int ok = XShmGetImage(dpy_, d, image_, x, y, AllPlanes);
      // A failed grab keeps the segment and use_shm_, so the next call of the same size tries
      // again without allocating.
      if (trap.failed() || !ok) return nullptr;
      return image_;
    }
  }
  release();
  ErrorTrap trap(dpy_);
  XImage* image = XGetImage(dpy_, d, x, y, width, height, AllPlanes, ZPixmap);
  if (trap.failed() || !image) {
    if (image) XDestroyImage(image);
    return nullptr;
  }
  // A pixmap has no visual of its own, so the server names none and the masks are 0.
  if (!image->red_mask && !image->green_mask && !image->blue_mask && visual) {
    image->red_mask = visual->red_mask;
    image->green_mask = visual->green_mask;
    image->blue_mask = visual->blue_mask;
  }
  image_ = image;
  image_is_shm_ = false;
  return image_;
}

bool is_bgrx(const XImage& image) {
  if (image.bits_per_pixel != 32 || image.byte_order != LSBFirst) return false;
  // No masks: the visual was not known to Xlib (a window's pixmap can come without
  // one); 32-bit true-colour pixels are blue-first then, as on every server seen.
  if (!image.red_mask && !image.green_mask && !image.blue_mask) return true;
  // With the low byte first, a blue mask of 0xFF puts blue in byte 0, green in byte 1 and red in
  // byte 2.
  return image.red_mask == 0xFF0000 && image.green_mask == 0xFF00 && image.blue_mask == 0xFF;
}

void copy_pixels(const XImage& image, std::uint8_t* out, std::size_t out_pitch) {
  const auto width = static_cast<std::size_t>(image.width);
  if (is_bgrx(image)) {
    for (int row = 0; row < image.height; ++row) {
      // Only width * 4 bytes are copied per row, so source padding is dropped and out_pitch may be
      // wider, as when a part is placed inside a larger picture.
      std::memcpy(out + static_cast<std::size_t>(row) * out_pitch,
                  image.data + static_cast<std::size_t>(row) * static_cast<std::size_t>(image.bytes_per_line),
                  width * 4);
    }
    return;
  }
  auto shift_of = [](unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++s;
    }
    return s;
  };
  // Stretches a channel to 0..255. With mask 0xF800 the shift is 11 and max is 31, so a field of
  // 16 gives 16 * 255 / 31 = 131 and 31 gives 255. An absent channel (mask 0) gives 0 instead of
  // dividing by zero.
  auto scale = [](unsigned long value, unsigned long mask, int shift) -> std::uint8_t {
    const unsigned long max = mask >> shift;
    return max ? static_cast<std::uint8_t>(((value & mask) >> shift) * 255 / max) : 0;
  };
  const int rs = shift_of(image.red_mask);
  const int gs = shift_of(image.green_mask);
  const int bs = shift_of(image.blue_mask);
  XImage& img = const_cast<XImage&>(image);
  for (int row = 0; row < image.height; ++row) {
    std::uint8_t* px = out + static_cast<std::size_t>(row) * out_pitch;
    for (int col = 0; col < image.width; ++col, px += 4) {
      const unsigned long v = XGetPixel(&img, col, row);
      px[0] = scale(v, image.blue_mask, bs);
      px[1] = scale(v, image.green_mask, gs);
      px[2] = scale(v, image.red_mask, rs);
      px[3] = 0;
    }
  }
}

SourceImage image_view(const XImage& image, std::vector<std::uint8_t>& converted) {
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  if (is_bgrx(image)) {
    const auto pitch = static_cast<std::uint32_t>(image.bytes_per_line);
    return SourceImage{reinterpret_cast<const std::uint8_t*>(image.data),
                       std::size_t{pitch} * height,
                       width,
                       height,
                       pitch,
                       PixelOrder::BlueFirst};
  }
  converted.resize(std::size_t{width} * height * 4);
  copy_pixels(image, converted.data(), std::size_t{width} * 4);
  return SourceImage{converted.data(), converted.size(), width, height, width * 4, PixelOrder::BlueFirst};
}

Image owned_image(const XImage& ximage) {
  Image image;
  image.width = static_cast<std::uint32_t>(ximage.width);
  image.height = static_cast<std::uint32_t>(ximage.height);
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  copy_pixels(ximage, image.pixels.data(), std::size_t{image.width} * 4);
  return image;
}

// `dpy` counts only on a thread's first call; later calls get the same reader on that first
// connection. The connection must still be open when the thread ends, as the reader may then
// detach its segment from it.
ImageReader& thread_reader(Display* dpy) {
  thread_local std::unique_ptr<ImageReader> reader;
  if (!reader) reader = std::make_unique<ImageReader>(dpy);
  return *reader;
}

}  // namespace talvoro::x11
