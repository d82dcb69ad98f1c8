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

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
// Must match the reader in bench/share-rate-page.html.
constexpr int block = 40;
constexpr int code_bits = 24;
constexpr long frame_ns = 16'666'667;

std::uint64_t wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

// Coloured panels with lines of "text" on a light page, twice as high as the screen so
// that a scrolling window over it can wrap.
std::vector<std::uint32_t> make_page() {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(width) * height * 2);
  std::uint32_t seed = 12345;
  auto rnd = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int y = 0; y < height * 2; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto r = static_cast<std::uint32_t>(230 + (x * 20) / width);
      const auto g = static_cast<std::uint32_t>(232 + (y % 1080) * 16 / 1080);
      px[static_cast<std::size_t>(y) * width + x] = (r << 16) | (g << 8) | 240u;
    }
  }
  auto fill = [&px](int x0, int y0, int w, int h, std::uint32_t c) {
    for (int y = y0; y < y0 + h && y < height * 2; ++y)
      for (int x = x0; x < x0 + w && x < width; ++x) px[static_cast<std::size_t>(y) * width + x] = c;
  };
  for (int panel = 0; panel < 40; ++panel) {
    const int x = static_cast<int>(rnd() % (width - 400));
    const int y = static_cast<int>(rnd() % (height * 2 - 300));
    const std::uint32_t c = rnd() & 0x7f7f7fu;
    fill(x, y, 200 + static_cast<int>(rnd() % 400), 80 + static_cast<int>(rnd() % 200), c | 0x404040u);
  }
  for (int line = 0; line < (height * 2) / 18; ++line) {
    int x = 60;
    while (x < width - 80) {
      const int word = 12 + static_cast<int>(rnd() % 70);
      fill(x, line * 18 + 4, word, 9, 0x202020u + (rnd() & 0x1f1f1fu));
      x += word + 8;
    }
  }
  return px;
}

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

  auto page = make_page();
  const Pixmap pix = XCreatePixmap(dpy, win, width, height * 2, DefaultDepth(dpy, screen));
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
    const int offset = static_cast<int>((frame * 6) % height);
    XCopyArea(dpy, pix, win, gc, 0, offset, width, height, 0, 0);
    const std::uint64_t code = wall_ms() & ((1u << code_bits) - 1);
    // A white and a black guard block, then the bits, most significant first.
    for (int i = 0; i < code_bits + 2; ++i) {
      bool white = i == 0;
      if (i >= 2) white = ((code >> (code_bits - 1 - (i - 2))) & 1u) != 0;
      XSetForeground(dpy, gc, white ? WhitePixel(dpy, screen) : BlackPixel(dpy, screen));
      XFillRectangle(dpy, win, gc, i * block, 0, block, block);
    }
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
