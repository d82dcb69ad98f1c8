// An animated 1920x1080 picture for the share-rate benchmark (bench/share-rate): an
// override-redirect window at x y that scrolls a screen-like picture 60 times a second,
// so every frame differs everywhere as when a document scrolls, and draws the wall clock
// (milliseconds modulo 2^24) as a row of black and white blocks at its top left, which the
// benchmark's page reads back from the video it receives.
//   animated_screen X Y      runs until killed
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "animated_page.h"

namespace {

using animated::block;
using animated::code_bits;
using animated::height;
using animated::width;
constexpr long frame_ns = 16'666'667;

}  // namespace

int main(int argc, char** argv) {
  const int at_x = argc > 1 ? std::atoi(argv[1]) : 0;
  const int at_y = argc > 2 ? std::atoi(argv[2]) : 0;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fputs("animated_screen: no display\n", stderr);
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(dpy, screen);
  const Window win = XCreateWindow(dpy, root, at_x, at_y, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel, &attrs);
  XStoreName(dpy, win, "share-rate screen");
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);

  auto page = animated::make_page();
  const Pixmap pix = XCreatePixmap(dpy, win, width, height * 2, DefaultDepth(dpy, screen));
  // Each frame is put together here and copied to the window in one request, so a grab
  // never sees the page scrolled under a time code half drawn.
  const Pixmap frame_pix = XCreatePixmap(dpy, win, width, height, DefaultDepth(dpy, screen));
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, 0,
                             reinterpret_cast<char*>(page.data()), width, height * 2, 32, 0);
  XPutImage(dpy, pix, gc, img, 0, 0, 0, 0, width, height * 2);
  img->data = nullptr;  // owned by the vector
  XDestroyImage(img);
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);

  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (unsigned frame = 0;; ++frame) {
    const int offset = static_cast<int>((frame * animated::scroll_rows) % height);
    XCopyArea(dpy, pix, frame_pix, gc, 0, offset, width, height, 0, 0);
    const std::uint64_t code = animated::time_code();
    for (int i = 0; i < code_bits + 2; ++i) {
      const bool white = animated::code_block_white(code, i);
      XSetForeground(dpy, gc, white ? WhitePixel(dpy, screen) : BlackPixel(dpy, screen));
      XFillRectangle(dpy, frame_pix, gc, i * block, 0, block, block);
    }
    XCopyArea(dpy, frame_pix, win, gc, 0, 0, width, height, 0, 0);
    XSync(dpy, False);
    next.tv_nsec += frame_ns;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    if (frame % 60 == 0) XRaiseWindow(dpy, win);
  }
}
