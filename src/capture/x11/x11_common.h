#pragma once
// Xlib plumbing shared by the X11 port: one connection per thread, a trap for X
// errors, property reads, and a reusable MIT-SHM image.
// Xlib defines macros (Status, None, True, ...) that clash with our names, so this
// header is included after every talvoro header and undoes the worst of them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/encode.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#ifdef Status
#undef Status
#endif

namespace talvoro::x11 {

// Calls XInitThreads once and installs the error handler, before any other Xlib call.
void init_xlib();

// Opens a connection of its own (engines that need their own event queue).
Display* open_display();

// The calling thread's own connection, opened on first use and closed when the thread
// ends. nullptr when the display cannot be opened.
Display* thread_display();

// Catches X errors of the calls made on `dpy` while it lives, instead of Xlib's
// default handler, which ends the process. Errors are tracked per thread, and every
// thread talks over its own connection.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to answer every request so far; true when any failed.
  bool failed();

 private:
  Display* dpy_;
  int error_ = 0;
  int* outer_;
};

Atom atom(Display* dpy, const char* name);

// A 32-bit-format property (CARDINAL, WINDOW, ATOM) as numbers.
std::optional<std::vector<unsigned long>> property_longs(Display* dpy, ::Window w, const char* name, Atom type);
// An 8-bit property's raw bytes, and its type.
std::optional<std::string> property_bytes(Display* dpy, ::Window w, Atom property, Atom* type_out);

// The child of the root that holds `w` (the window manager's frame, or `w` itself).
std::optional<::Window> toplevel_of(Display* dpy, ::Window w);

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

}  // namespace talvoro::x11
