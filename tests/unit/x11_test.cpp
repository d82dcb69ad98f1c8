// The X11 port's own plumbing: pixel formats into blue-first rows, image reads with and
// without shared memory, and the X error trap when another library has set its
// handler since. The tests that need an X display (run-capture runs them on its
// display kit) skip without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "capture/x11/display.h"
#include "capture/x11/error_trap.h"
#include "capture/x11/image.h"

namespace talvoro {
namespace {

struct PixelCase {
  const char* name;
  int bits_per_pixel;
  int depth;
  int byte_order;
  unsigned long red_mask, green_mask, blue_mask;
  unsigned long pixel;            // the value stored in the image
  std::uint8_t blue, green, red;  // what the copy must hold
};

TEST(X11Pixels, CopiesEveryVisualAsBlueGreenRed) {
  const std::vector<PixelCase> cases = {
      {"BGRX, little-endian", 32, 24, LSBFirst, 0xFF0000, 0xFF00, 0xFF, 0x00A0B0C0, 0xC0, 0xB0, 0xA0},
      {"RGBX, little-endian", 32, 24, LSBFirst, 0xFF, 0xFF00, 0xFF0000, 0x00C0B0A0, 0xC0, 0xB0, 0xA0},
      {"BGRX, big-endian", 32, 24, MSBFirst, 0xFF0000, 0xFF00, 0xFF, 0x00A0B0C0, 0xC0, 0xB0, 0xA0},
      {"masks unknown, little-endian", 32, 24, LSBFirst, 0, 0, 0, 0x00A0B0C0, 0xC0, 0xB0, 0xA0},
      {"RGB 565", 16, 16, LSBFirst, 0xF800, 0x07E0, 0x001F, 0xF800, 0x00, 0x00, 0xFF},
      {"RGB 565, green", 16, 16, LSBFirst, 0xF800, 0x07E0, 0x001F, 0x07E0, 0x00, 0xFF, 0x00},
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int width = 3;
    const int height = 2;
    const int bytes_per_line = (width * c.bits_per_pixel + 31) / 32 * 4;  // rows padded to 32 bits
    std::vector<char> data(static_cast<std::size_t>(bytes_per_line * height), 0);
    XImage image{};
    image.width = width;
    image.height = height;
    image.format = ZPixmap;
    image.data = data.data();
    image.byte_order = c.byte_order;
    image.bitmap_unit = 32;
    image.bitmap_bit_order = c.byte_order;
    image.bitmap_pad = 32;
    image.depth = c.depth;
    image.bits_per_pixel = c.bits_per_pixel;
    image.bytes_per_line = bytes_per_line;
    image.red_mask = c.red_mask;
    image.green_mask = c.green_mask;
    image.blue_mask = c.blue_mask;
    ASSERT_TRUE(XInitImage(&image));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) XPutPixel(&image, x, y, c.pixel);
    }
    const std::size_t pitch = width * 4 + 4;  // a wider destination row than the image's
    std::vector<std::uint8_t> out(pitch * height, 0x55);
    x11::copy_pixels(image, out.data(), pitch);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* px = out.data() + static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) * 4;
        EXPECT_EQ(px[0], c.blue) << x << "," << y;
        EXPECT_EQ(px[1], c.green) << x << "," << y;
        EXPECT_EQ(px[2], c.red) << x << "," << y;
      }
    }
  }
}

// Reads of changing size and drawable, through MIT-SHM and through XGetImage: each
// read holds exactly the area asked for, whatever the reader kept from the last one.
TEST(X11ImageReader, ReadsEachAreaWithAndWithoutSharedMemory) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  Display* dpy = x11::open_display();
  if (!dpy) GTEST_SKIP() << "the X display does not open";
  const int screen = DefaultScreen(dpy);
  const ::Window root = RootWindow(dpy, screen);
  const auto depth = static_cast<unsigned>(DefaultDepth(dpy, screen));
  Visual* visual = DefaultVisual(dpy, screen);
  // Override-redirect windows: no manager moves them, the server paints their background.
  auto window = [&](int x, int y, unsigned w, unsigned h, unsigned long colour) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = colour;
    const ::Window win = XCreateWindow(dpy, root, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy, win);
    return win;
  };
  const ::Window red = window(10, 10, 64, 48, 0xC03020);
  const ::Window blue = window(200, 10, 32, 24, 0x2040C0);
  const Pixmap green = XCreatePixmap(dpy, root, 40, 30, depth);
  GC gc = XCreateGC(dpy, green, 0, nullptr);
  XSetForeground(dpy, gc, 0x30B050);
  XFillRectangle(dpy, green, gc, 0, 0, 40, 30);
  XSync(dpy, False);

  struct Read {
    const char* name;
    Drawable drawable;
    int x, y;
    unsigned width, height;
    unsigned long colour;
  };
  const std::vector<Read> reads = {
      {"red window", root, 10, 10, 64, 48, 0xC03020},
      {"smaller blue window", root, 200, 10, 32, 24, 0x2040C0},
      {"a pixmap", green, 0, 0, 40, 30, 0x30B050},
      {"part of the red window", root, 30, 20, 16, 16, 0xC03020},
      {"red window again", root, 10, 10, 64, 48, 0xC03020},
      {"its top rows: only the height changes", root, 10, 10, 64, 16, 0xC03020},
  };
  for (const bool shared_memory : {true, false}) {
    SCOPED_TRACE(shared_memory ? "shared memory" : "XGetImage");
    x11::ImageReader reader(dpy, shared_memory);
    for (const Read& r : reads) {
      SCOPED_TRACE(r.name);
      const XImage* image = reader.read(r.drawable, r.x, r.y, r.width, r.height, depth, visual);
      ASSERT_NE(image, nullptr);
      ASSERT_EQ(static_cast<unsigned>(image->width), r.width);
      ASSERT_EQ(static_cast<unsigned>(image->height), r.height);
      std::vector<std::uint8_t> out(std::size_t{r.width} * r.height * 4);
      x11::copy_pixels(*image, out.data(), std::size_t{r.width} * 4);
      std::size_t wrong = 0;
      for (std::size_t at = 0; at < out.size(); at += 4) {
        if (out[at] != (r.colour & 0xFF) || out[at + 1] != ((r.colour >> 8) & 0xFF) ||
            out[at + 2] != ((r.colour >> 16) & 0xFF)) {
          ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0u) << "first pixel " << int(out[2]) << "," << int(out[1]) << "," << int(out[0]);
    }
  }
  XFreeGC(dpy, gc);
  XFreePixmap(dpy, green);
  XDestroyWindow(dpy, red);
  XDestroyWindow(dpy, blue);
  XCloseDisplay(dpy);
}

int foreign_errors = 0;
int foreign_handler(Display*, XErrorEvent*) {
  ++foreign_errors;
  return 0;
}

// A window id that certainly names no window: one of ours, destroyed.
::Window gone_window(Display* dpy) {
  const ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(dpy, w);
  XSync(dpy, False);
  return w;
}

// Another library (Qt's xcb plugin does) sets its own handler after ours: a trap
// still catches its errors, errors outside a trap go to that library's handler,
// and Xlib's default handler, which would end the process, is never called.
TEST(X11ErrorTrap, HoldsAfterAnotherLibrarySetsItsHandler) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  Display* dpy = x11::open_display();
  if (!dpy) GTEST_SKIP() << "the X display does not open";
  const ::Window gone = gone_window(dpy);
  struct Case {
    const char* name;
    XErrorHandler other;  // nullptr: Xlib's default, which exits
    int forwarded;        // errors outside a trap that reach `other`
  };
  const std::vector<Case> cases = {
      {"a library's handler", foreign_handler, 1},
      {"Xlib's default handler", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    foreign_errors = 0;
    XSetErrorHandler(c.other);
    {
      x11::ErrorTrap trap(dpy);
      XMapWindow(dpy, gone);
      EXPECT_TRUE(trap.failed());
    }
    EXPECT_EQ(foreign_errors, 0) << "the trap's error stays in the trap";
    XMapWindow(dpy, gone);
    XSync(dpy, False);
    EXPECT_EQ(foreign_errors, c.forwarded);
  }
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace talvoro
