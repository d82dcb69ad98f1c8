#include "capture/x11/x11_common.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace talvoro::x11 {
namespace {

thread_local int* current_error = nullptr;
thread_local bool forwarding = false;

// Xlib's own handler (it ends the process), learnt at start, and the handler another
// library installed over ours, which gets the errors outside our traps.
std::atomic<XErrorHandler> xlib_default{nullptr};
std::atomic<XErrorHandler> replaced{nullptr};

int on_x_error(Display* dpy, XErrorEvent* event) {
  if (current_error) {
    if (*current_error == 0) *current_error = event->error_code;
    return 0;
  }
  // Unexpected errors go to the library whose handler we took back, if any; never
  // to Xlib's default: a window that vanishes between two requests must not end the
  // process. A handler that chains back to ours is not followed round again.
  const XErrorHandler other = replaced.load();
  if (other && !forwarding) {
    forwarding = true;
    other(dpy, event);
    forwarding = false;
  }
  return 0;
}

// Puts our handler back if another library replaced it since.
void claim_error_handler() {
  const XErrorHandler previous = XSetErrorHandler(on_x_error);
  if (previous != on_x_error) replaced.store(previous == xlib_default.load() ? nullptr : previous);
}

struct ThreadDisplay {
  Display* dpy = nullptr;
  ~ThreadDisplay() {
    if (dpy) XCloseDisplay(dpy);
  }
};

thread_local ThreadDisplay thread_display_holder;
thread_local bool thread_display_tried = false;

}  // namespace

void init_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    // Setting no handler installs Xlib's default; setting ours then returns its address.
    const XErrorHandler before = XSetErrorHandler(nullptr);
    xlib_default.store(XSetErrorHandler(on_x_error));
    replaced.store(before == xlib_default.load() ? nullptr : before);
  });
}

Display* open_display() {
  init_xlib();
  return XOpenDisplay(nullptr);
}

Display* thread_display() {
  if (!thread_display_holder.dpy && !thread_display_tried) {
    thread_display_tried = true;
    thread_display_holder.dpy = open_display();
  }
  return thread_display_holder.dpy;
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), outer_(current_error) {
  // Another library (Qt's xcb plugin, for one) may have set its handler since.
  claim_error_handler();
  // Errors still in flight belong to earlier calls.
  XSync(dpy_, False);
  current_error = &error_;
}

ErrorTrap::~ErrorTrap() {
  XSync(dpy_, False);
  current_error = outer_;
}

bool ErrorTrap::failed() {
  XSync(dpy_, False);
  return error_ != 0;
}

Atom atom(Display* dpy, const char* name) { return XInternAtom(dpy, name, False); }

namespace {

// One XGetWindowProperty under an error trap; the reply is freed with the object.
struct PropertyReply {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;

  PropertyReply(Display* dpy, ::Window w, Atom property, Atom wanted) {
    unsigned long after = 0;
    ErrorTrap trap(dpy);
    const int rc =
        XGetWindowProperty(dpy, w, property, 0, 1 << 16, False, wanted, &type, &format, &count, &after, &data);
    if ((trap.failed() || rc != 0) && data) {
      XFree(data);
      data = nullptr;
    }
  }
  ~PropertyReply() {
    if (data) XFree(data);
  }
  PropertyReply(const PropertyReply&) = delete;
  PropertyReply& operator=(const PropertyReply&) = delete;
};

}  // namespace

std::optional<std::vector<unsigned long>> property_longs(Display* dpy, ::Window w, const char* name, Atom type) {
  const PropertyReply reply(dpy, w, atom(dpy, name), type);
  if (!reply.data || reply.format != 32 || reply.type != type) return std::nullopt;
  // Format-32 data comes as longs in the client, whatever their width.
  const auto* values = reinterpret_cast<const unsigned long*>(reply.data);
  return std::vector<unsigned long>(values, values + reply.count);
}

std::optional<std::string> property_bytes(Display* dpy, ::Window w, Atom property, Atom* type_out) {
  const PropertyReply reply(dpy, w, property, AnyPropertyType);
  if (!reply.data || reply.format != 8) return std::nullopt;
  if (type_out) *type_out = reply.type;
  return std::string(reinterpret_cast<const char*>(reply.data), reply.count);
}

std::optional<::Window> toplevel_of(Display* dpy, ::Window w) {
  ErrorTrap trap(dpy);
  ::Window current = w;
  for (int depth = 0; depth < 64; ++depth) {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, current, &root, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    if (parent == root || parent == 0) return current;
    current = parent;
  }
  return std::nullopt;
}

ImageReader::ImageReader(Display* dpy, bool shared_memory)
    : dpy_(dpy), use_shm_(shared_memory && XShmQueryExtension(dpy) != 0) {}

ImageReader::~ImageReader() { release(); }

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
      release();
      XImage* image = XShmCreateImage(dpy_, visual, depth, ZPixmap, nullptr, &shm_, width, height);
      if (image) {
        const auto bytes = static_cast<std::size_t>(image->bytes_per_line) * height;
        shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        void* addr = shm_.shmid >= 0 ? shmat(shm_.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
        if (addr != reinterpret_cast<void*>(-1)) {
          shm_.shmaddr = image->data = static_cast<char*>(addr);
          shm_.readOnly = False;
          ErrorTrap trap(dpy_);
          XShmAttach(dpy_, &shm_);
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
  return image.red_mask == 0xFF0000 && image.green_mask == 0xFF00 && image.blue_mask == 0xFF;
}

void copy_pixels(const XImage& image, std::uint8_t* out, std::size_t out_pitch) {
  const auto width = static_cast<std::size_t>(image.width);
  if (is_bgrx(image)) {
    for (int row = 0; row < image.height; ++row) {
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

}  // namespace talvoro::x11
