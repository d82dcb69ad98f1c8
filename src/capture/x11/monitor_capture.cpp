#include "capture/x11/monitor_capture.h"

#include <algorithm>
#include <vector>

#include "capture/x11/damage.h"
#include "capture/x11/display.h"
#include "capture/x11/error_trap.h"

namespace talvoro::x11 {
namespace {

class DamageDuplication final : public MonitorDuplication {
 public:
  DamageDuplication(Display* dpy, Rect rect)
      : owner_{dpy}, dpy_(dpy), rect_(rect), damage_(dpy, DefaultRootWindow(dpy), rect), reader_(dpy) {}
  bool ok() const { return damage_.ok(); }

  Result<bool> wait_change(std::chrono::milliseconds timeout) override {
    drain();
    if (!damage_.changed) {
      wait_events(dpy_, -1, timeout);
      drain();
    }
    return damage_.changed;
  }

  std::optional<SourceImage> read() override {
    damage_.changed = false;
    XImage* image = read_root_area(dpy_, rect_, reader_);
    if (!image) return std::nullopt;
    return image_view(*image, converted_);
  }

 private:
  // Declared first, so the connection closes after the members that use it.
  struct DisplayOwner {
    Display* dpy;
    ~DisplayOwner() { XCloseDisplay(dpy); }
  };
  void drain() {
    while (XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      damage_.handle(event);
    }
  }
  DisplayOwner owner_;
  Display* dpy_;
  Rect rect_;
  DamageWatch damage_;
  ImageReader reader_;
  std::vector<std::uint8_t> converted_;  // for visuals that are not blue-first
};

}  // namespace

XImage* read_root_area(Display* dpy, const Rect& rect, ImageReader& reader) {
  const int screen = DefaultScreen(dpy);
  return reader.read(RootWindow(dpy, screen), rect.left, rect.top, static_cast<unsigned>(rect.width),
                     static_cast<unsigned>(rect.height), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                     DefaultVisual(dpy, screen));
}

std::optional<Image> grab_screen_area(Display* dpy, const Rect& rect) {
  if (rect.width <= 0 || rect.height <= 0) return std::nullopt;
  const int screen = DefaultScreen(dpy);
  const ::Window root = RootWindow(dpy, screen);
  // The size now, not the one cached when the connection opened: a connection
  // outlives RandR resizes (the soft window engine keeps one for the whole share).
  int sw = DisplayWidth(dpy, screen);
  int sh = DisplayHeight(dpy, screen);
  {
    ::Window root_out = 0;
    int gx = 0;
    int gy = 0;
    unsigned gw = 0;
    unsigned gh = 0;
    unsigned border = 0;
    unsigned depth = 0;
    ErrorTrap trap(dpy);
    if (XGetGeometry(dpy, root, &root_out, &gx, &gy, &gw, &gh, &border, &depth) && !trap.failed()) {
      sw = static_cast<int>(gw);
      sh = static_cast<int>(gh);
    }
  }
  Image image;
  image.width = static_cast<std::uint32_t>(rect.width);
  image.height = static_cast<std::uint32_t>(rect.height);
  image.pixels.assign(std::size_t{image.width} * image.height * 4, 0);
  // Only the part on the screen is read; the rest stays black.
  const int x0 = std::max(rect.left, 0);
  const int y0 = std::max(rect.top, 0);
  const int x1 = std::min(rect.left + rect.width, sw);
  const int y1 = std::min(rect.top + rect.height, sh);
  if (x1 <= x0 || y1 <= y0) return image;
  XImage* ximage = read_root_area(dpy, Rect{x0, y0, x1 - x0, y1 - y0}, thread_reader(dpy));
  if (!ximage) return std::nullopt;
  const std::size_t pitch = std::size_t{image.width} * 4;
  copy_pixels(*ximage,
              image.pixels.data() + static_cast<std::size_t>(y0 - rect.top) * pitch +
                  static_cast<std::size_t>(x0 - rect.left) * 4,
              pitch);
  return image;
}

Result<std::unique_ptr<MonitorDuplication>> open_damage_duplication(const MonitorFacts& monitor) {
  Display* dpy = open_display();
  if (!dpy) return fail("nao abri o display X");
  auto duplication = std::make_unique<DamageDuplication>(dpy, monitor.rect);
  if (!duplication->ok()) return fail("XDamageCreate falhou");
  return std::unique_ptr<MonitorDuplication>(std::move(duplication));
}

}  // namespace talvoro::x11
