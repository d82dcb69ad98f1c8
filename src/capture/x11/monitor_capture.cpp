#include "capture/x11/monitor_capture.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "capture/frame_handler.h"
#include "capture/x11/damage.h"
#include "capture/x11/display.h"
#include "capture/x11/error_trap.h"
#include "capture/x11/randr.h"

namespace talvoro::x11 {
namespace {

// The soft monitor engine's source. It follows the monitor's display number with the
// change-driven engine's MonitorFollower: a new size re-opens the image at that size,
// a display number that is gone ends the engine. With DAMAGE it waits for damage on the
// monitor; without it, it polls at the gate's pace and compares with the last image,
// so an unchanged screen costs no encode.
class SoftMonitorSource final : public MonitorDuplication {
 public:
  SoftMonitorSource(Display* dpy, const MonitorFacts& monitor)
      : owner_{dpy}, dpy_(dpy), follower_(dpy, monitor), reader_(dpy) {
    int damage_base = 0;
    int error_base = 0;
    if (XDamageQueryExtension(dpy_, &damage_base, &error_base))
      damage_.emplace(dpy_, DefaultRootWindow(dpy_), follower_.rect());
  }
  // False when the server has DAMAGE but refused the watch.
  bool ok() const { return !damage_ || damage_->ok(); }

  Result<bool> wait_change(std::chrono::milliseconds timeout) override {
    if (auto followed = follow(); !followed) return fail(followed.error());
    if (!damage_) return poll_change(timeout);
    if (!damage_->changed) {
      wait_events(dpy_, -1, timeout);
      if (auto followed = follow(); !followed) return fail(followed.error());
    }
    return damage_->changed;
  }

  std::optional<SourceImage> read() override {
    if (!damage_) {
      pending_ = false;
      if (last_.empty()) return std::nullopt;
      return SourceImage{last_.data(), last_.size(), last_width_, last_height_, last_width_ * 4, last_order_};
    }
    damage_->changed = false;
    XImage* image = read_root_area(dpy_, follower_.rect(), reader_);
    if (!image) return std::nullopt;
    return image_view(*image, converted_);
  }

 private:
  // Declared first, so the connection closes after the members that use it.
  struct DisplayOwner {
    Display* dpy;
    ~DisplayOwner() { XCloseDisplay(dpy); }
  };

  // Takes the pending events and, when the follower says so, the monitor's place now.
  Status follow() {
    while (XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      if (damage_ && damage_->handle(event)) continue;
      follower_.handle(event);
    }
    switch (follower_.check(EngineClock::now())) {
      case MonitorFollower::Place::Gone:
        return fail("Failed to find the specified monitor.");
      case MonitorFollower::Place::Moved:
        last_.clear();  // the next poll shows the new place
        if (damage_) {
          damage_->set_area(follower_.rect());
          damage_->changed = true;
        }
        break;
      case MonitorFollower::Place::Same:
        break;
    }
    return {};
  }

  Result<bool> poll_change(std::chrono::milliseconds timeout) {
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timeout, frame_gate));
    XImage* ximage = read_root_area(dpy_, follower_.rect(), reader_);
    if (!ximage) return pending_;
    const SourceImage image = image_view(*ximage, converted_);
    const std::size_t row = std::size_t{image.width} * 4;
    const bool fresh = last_.size() != row * image.height || last_width_ != image.width;
    if (fresh) {
      last_.resize(row * image.height);
      last_width_ = image.width;
      last_height_ = image.height;
    }
    last_order_ = image.order;
    bool changed = fresh;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      const std::uint8_t* from = image.data + std::size_t{y} * image.pitch;
      std::uint8_t* to = last_.data() + std::size_t{y} * row;
      if (fresh || std::memcmp(from, to, row) != 0) {
        std::memcpy(to, from, row);
        changed = true;
      }
    }
    // A change seen while the gate was shut stays pending until it is read.
    pending_ = pending_ || changed;
    return pending_;
  }

  DisplayOwner owner_;
  Display* dpy_;
  MonitorFollower follower_;
  std::optional<DamageWatch> damage_;  // none on a server without DAMAGE: polled
  ImageReader reader_;
  std::vector<std::uint8_t> converted_;  // for visuals that are not blue-first
  std::vector<std::uint8_t> last_;       // polled: the last image, packed rows
  std::uint32_t last_width_ = 0;
  std::uint32_t last_height_ = 0;
  PixelOrder last_order_ = PixelOrder::BlueFirst;
  bool pending_ = false;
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
  if (auto root_size = window_geometry(dpy, root)) {
    sw = root_size->width;
    sh = root_size->height;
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
  auto duplication = std::make_unique<SoftMonitorSource>(dpy, monitor);
  if (!duplication->ok()) return fail("XDamageCreate falhou");
  return std::unique_ptr<MonitorDuplication>(std::move(duplication));
}

}  // namespace talvoro::x11
