// The change-driven engine that stands where Windows has its graphics-capture engine:
// XDamage says when the window or monitor changed, XComposite (for a window) or the
// root window (for a monitor) is read through MIT-SHM, and the 16 ms gate and the
// hand-over are the core's FrameHandler. Also the soft monitor engine's source, which
// follows the screen as this engine does and polls where the server has no DAMAGE.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "capture/engines.h"
#include "capture/x11/x11_common.h"
#include "capture/x11/x11_platform.h"

namespace talvoro::x11 {
namespace {

bool intersects(const XRectangle& r, const Rect& m) {
  return r.x < m.left + m.width && m.left < r.x + r.width && r.y < m.top + m.height && m.top < r.y + r.height;
}

// A damage subscription on one drawable of a connection of its own; `changed` turns
// true when a damage notification touches `area` (or anywhere, without an area).
class DamageWatch {
 public:
  DamageWatch(Display* dpy, Drawable drawable, std::optional<Rect> area) : dpy_(dpy), area_(area) {
    int error_base = 0;
    XDamageQueryExtension(dpy_, &event_base_, &error_base);
    ErrorTrap trap(dpy_);
    damage_ = XDamageCreate(dpy_, drawable, XDamageReportNonEmpty);
    if (area_) region_ = XFixesCreateRegion(dpy_, nullptr, 0);
    if (trap.failed()) damage_ = 0;
  }
  ~DamageWatch() {
    ErrorTrap trap(dpy_);
    if (region_) XFixesDestroyRegion(dpy_, region_);
    if (damage_) XDamageDestroy(dpy_, damage_);
  }
  bool ok() const { return damage_ != 0; }
  void set_area(const Rect& area) { area_ = area; }

  // Handles one event; true when it was ours.
  bool handle(const XEvent& event) {
    if (event.type != event_base_ + XDamageNotify) return false;
    const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
    if (notify.damage != damage_) return true;
    if (!area_) {
      XDamageSubtract(dpy_, damage_, 0, 0);
      changed = true;
      return true;
    }
    XDamageSubtract(dpy_, damage_, 0, region_);
    int count = 0;
    if (XRectangle* rects = XFixesFetchRegion(dpy_, region_, &count)) {
      for (int i = 0; i < count; ++i) {
        if (intersects(rects[i], *area_)) changed = true;
      }
      XFree(rects);
    }
    return true;
  }

  bool changed = true;  // the first picture is always taken

 private:
  Display* dpy_;
  std::optional<Rect> area_;
  int event_base_ = 0;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
};

// Waits until the connection has events, the wake pipe is written, or `timeout`.
void wait_events(Display* dpy, int wake_fd, std::chrono::milliseconds timeout) {
  if (XPending(dpy) > 0) return;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
};

class ChangeCapture final : public CaptureControl {
 public:
  ChangeCapture(CaptureTarget target, std::shared_ptr<FrameChannel> frames, ReadySender ready)
      : target_(std::move(target)), frames_(std::move(frames)), ready_(std::move(ready)) {}

  ~ChangeCapture() override {
    if (thread_.joinable()) stop();
  }

  // Starts the thread; returns when it runs or has failed to start.
  Result<void> start() {
    std::promise<std::string> started;
    auto result = started.get_future();
    thread_ = std::thread([this, p = std::move(started)]() mutable { run(p); });
    std::string error = result.get();
    if (!error.empty()) {
      thread_.join();
      return fail(std::move(error));
    }
    return {};
  }

  bool finished() override { return done_.load(); }

  void stop() override {
    halt_.store(true);
    if (wake_.write >= 0) {
      const char byte = 1;
      (void)!write(wake_.write, &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(std::promise<std::string>& started) {
    bool answered = false;
    auto answer = [&](std::string error) {
      if (answered) return;
      answered = true;
      started.set_value(std::move(error));
    };
    Display* dpy = open_display();
    if (!dpy) {
      answer("Graphics capture error: nao abri o display X");
      done_.store(true);
      return;
    }
    // An exception (a huge window that finds no memory) ends this capture only; an
    // escape from the thread would end the whole process.
    try {
      capture(dpy, answer);
    } catch (const std::exception& e) {
      answer(std::string("Graphics capture error: ") + e.what());
    } catch (...) {
      answer("Graphics capture error: erro desconhecido");
    }
    ready_ = ReadySender();
    XCloseDisplay(dpy);
    done_.store(true);
  }

  // `started` takes the start's outcome: empty once the capture runs, else the error.
  void capture(Display* dpy, const std::function<void(std::string)>& started) {
    const int screen = DefaultScreen(dpy);
    const ::Window root = RootWindow(dpy, screen);
    const bool window = target_.kind == CaptureTarget::Kind::Window;
    const auto client = static_cast<::Window>(target_.window);
    ::Window frame = root;
    int randr_base = 0;
    if (window) {
      auto top = toplevel_of(dpy, client);
      ErrorTrap trap(dpy);
      // Destruction of the client ends the capture, as closing does on Windows; its
      // reparenting and unmapping tell that the manager may have given it a new frame.
      XSelectInput(dpy, client, StructureNotifyMask);
      if (!top || trap.failed()) {
        started("Failed to convert item to `GraphicsCaptureItem`");
        return;
      }
      frame = *top;
    } else {
      // Monitors come, go and move with RandR changes of the screen.
      int error_base = 0;
      if (XRRQueryExtension(dpy, &randr_base, &error_base)) {
        XRRSelectInput(dpy, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
      }
      XSelectInput(dpy, root, StructureNotifyMask);
    }
    std::optional<DamageWatch> damage;
    damage.emplace(dpy, frame, window ? std::nullopt : std::optional<Rect>(target_.monitor.rect));
    if (!damage->ok()) {
      started("Graphics capture error: XDamageCreate falhou");
      return;
    }
    ImageReader reader(dpy);
    FrameHandler handler(frames_);
    started({});
    ready_.send();
    ready_ = ReadySender();

    // Not every monitor change comes with an event (a monitor deleted by name), so
    // the list is also read again now and then.
    auto monitors_checked = EngineClock::now();
    while (!halt_.load()) {
      // With a change pending, wake when the gate opens (rounded up, so the wake is
      // never early and wasted); otherwise wait for events.
      const auto until_open = handler.until_open(EngineClock::now());
      if (!damage->changed) {
        wait_events(dpy, wake_.read, std::chrono::milliseconds(250));
      } else if (until_open > EngineClock::duration::zero()) {
        wait_events(dpy, wake_.read, std::chrono::ceil<std::chrono::milliseconds>(until_open));
      }
      bool frame_moved = false;
      bool monitors_changed = false;
      while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (damage->handle(event)) continue;
        if (window) {
          if (event.type == DestroyNotify && event.xdestroywindow.window == client) return;
          if ((event.type == ReparentNotify && event.xreparent.window == client) ||
              (event.type == UnmapNotify && event.xunmap.window == client) ||
              (event.type == MapNotify && event.xmap.window == client)) {
            frame_moved = true;
          }
        } else if ((randr_base && event.type >= randr_base && event.type <= randr_base + RRNotify) ||
                   (event.type == ConfigureNotify && event.xconfigure.window == root)) {
          XRRUpdateConfiguration(&event);
          monitors_changed = true;
        }
      }
      if (halt_.load()) return;
      if (frame_moved) {
        // A new frame has new storage: the damage watch on the old one would stay silent.
        if (auto top = toplevel_of(dpy, client); top && *top != frame) {
          frame = *top;
          damage.reset();
          damage.emplace(dpy, frame, std::nullopt);
        }
      }
      if (!window && (monitors_changed || EngineClock::now() - monitors_checked >= std::chrono::seconds(1))) {
        monitors_checked = EngineClock::now();
        const auto rect = monitor_rect(dpy, target_.monitor.handle);
        if (!rect) return;  // that display number is gone: the capture has finished
        Rect& r = target_.monitor.rect;
        if (rect->left != r.left || rect->top != r.top || rect->width != r.width || rect->height != r.height) {
          r = *rect;
          damage->set_area(r);
          damage->changed = true;
        }
      }
      if (!damage->changed || !handler.accept(EngineClock::now())) continue;
      damage->changed = false;
      if (window) {
        grab_window(dpy, frame, reader, handler);
      } else {
        const Rect& r = target_.monitor.rect;
        if (XImage* image =
                reader.read(root, r.left, r.top, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height),
                            static_cast<unsigned>(DefaultDepth(dpy, screen)), DefaultVisual(dpy, screen))) {
          offer(*image, handler);
        }
      }
    }
  }

  static void grab_window(Display* dpy, ::Window frame, ImageReader& reader, FrameHandler& handler) {
    XWindowAttributes attrs{};
    {
      ErrorTrap trap(dpy);
      if (!XGetWindowAttributes(dpy, frame, &attrs) || trap.failed()) return;
    }
    // Minimised or on another desktop: nothing to show until it comes back.
    if (attrs.map_state != IsViewable) return;
    Pixmap pixmap = 0;
    {
      ErrorTrap trap(dpy);
      // Named afresh for every picture: a resize or a remap gives the window new storage.
      pixmap = XCompositeNameWindowPixmap(dpy, frame);
      if (trap.failed()) return;
    }
    if (XImage* image = reader.read(pixmap, 0, 0, static_cast<unsigned>(attrs.width + 2 * attrs.border_width),
                                    static_cast<unsigned>(attrs.height + 2 * attrs.border_width),
                                    static_cast<unsigned>(attrs.depth), attrs.visual)) {
      offer(*image, handler);
    }
    ErrorTrap trap(dpy);
    XFreePixmap(dpy, pixmap);
  }

  static void offer(const XImage& image, FrameHandler& handler) {
    if (is_bgrx(image)) {
      const SourceImage view{reinterpret_cast<const std::uint8_t*>(image.data),
                             static_cast<std::size_t>(image.bytes_per_line) * static_cast<std::size_t>(image.height),
                             static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height),
                             static_cast<std::uint32_t>(image.bytes_per_line)};
      handler.offer(view, true);
      return;
    }
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                                     4);
    copy_pixels(image, pixels.data(), static_cast<std::size_t>(image.width) * 4);
    handler.offer(SourceImage{pixels.data(), pixels.size(), static_cast<std::uint32_t>(image.width),
                              static_cast<std::uint32_t>(image.height), static_cast<std::uint32_t>(image.width) * 4},
                  true);
  }

  CaptureTarget target_;
  std::shared_ptr<FrameChannel> frames_;
  ReadySender ready_;
  std::thread thread_;
  std::atomic<bool> halt_{false};
  std::atomic<bool> done_{false};
  Pipe wake_;
};

// The soft monitor engine's source. It follows the monitor's display number as the
// change-driven engine does: a new size re-opens the image at that size, a display
// number that is gone ends the engine. With DAMAGE it waits for damage on the
// monitor; without it, it polls at the gate's pace and compares with the last image,
// so an unchanged screen costs no encode.
class MonitorFollower final : public MonitorDuplication {
 public:
  MonitorFollower(Display* dpy, const MonitorFacts& monitor)
      : owner_{dpy}, dpy_(dpy), number_(monitor.handle), rect_(monitor.rect), reader_(dpy) {
    const ::Window root = DefaultRootWindow(dpy_);
    int error_base = 0;
    if (XRRQueryExtension(dpy_, &randr_base_, &error_base)) {
      XRRSelectInput(dpy_, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    } else {
      randr_base_ = 0;
    }
    XSelectInput(dpy_, root, StructureNotifyMask);
    int damage_base = 0;
    if (XDamageQueryExtension(dpy_, &damage_base, &error_base)) damage_.emplace(dpy_, root, rect_);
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
      return packed_view();
    }
    damage_->changed = false;
    return grab();
  }

  bool swap_red_blue() const override { return true; }

 private:
  // Declared first, so the connection closes after the members that use it.
  struct DisplayOwner {
    Display* dpy;
    ~DisplayOwner() { XCloseDisplay(dpy); }
  };

  // Takes the pending events and, after a RandR change or a second without one (not
  // every change comes with an event), the monitor's place now.
  Status follow() {
    bool screen_changed = false;
    while (XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      if (damage_ && damage_->handle(event)) continue;
      if ((randr_base_ && event.type >= randr_base_ && event.type <= randr_base_ + RRNotify) ||
          (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(dpy_))) {
        XRRUpdateConfiguration(&event);
        screen_changed = true;
      }
    }
    if (!screen_changed && EngineClock::now() - checked_ < std::chrono::seconds(1)) return {};
    checked_ = EngineClock::now();
    const auto rect = monitor_rect(dpy_, number_);
    if (!rect) return fail("Failed to find the specified monitor.");
    if (rect->left != rect_.left || rect->top != rect_.top || rect->width != rect_.width ||
        rect->height != rect_.height) {
      rect_ = *rect;
      last_.clear();  // the next poll shows the new place
      if (damage_) {
        damage_->set_area(rect_);
        damage_->changed = true;
      }
    }
    return {};
  }

  Result<bool> poll_change(std::chrono::milliseconds timeout) {
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timeout, frame_gate));
    const auto image = grab();
    if (!image) return pending_;
    const std::size_t row = std::size_t{image->width} * 4;
    const bool fresh = last_.size() != row * image->height || last_width_ != image->width;
    if (fresh) {
      last_.resize(row * image->height);
      last_width_ = image->width;
      last_height_ = image->height;
    }
    bool changed = fresh;
    for (std::uint32_t y = 0; y < image->height; ++y) {
      const std::uint8_t* from = image->data + std::size_t{y} * image->pitch;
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

  SourceImage packed_view() const {
    return SourceImage{last_.data(), last_.size(), last_width_, last_height_, last_width_ * 4};
  }

  std::optional<SourceImage> grab() {
    const int screen = DefaultScreen(dpy_);
    XImage* image = reader_.read(DefaultRootWindow(dpy_), rect_.left, rect_.top, static_cast<unsigned>(rect_.width),
                                 static_cast<unsigned>(rect_.height), static_cast<unsigned>(DefaultDepth(dpy_, screen)),
                                 DefaultVisual(dpy_, screen));
    if (!image) return std::nullopt;
    if (!is_bgrx(*image)) {
      converted_.resize(static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 4);
      copy_pixels(*image, converted_.data(), static_cast<std::size_t>(image->width) * 4);
      return SourceImage{converted_.data(), converted_.size(), static_cast<std::uint32_t>(image->width),
                         static_cast<std::uint32_t>(image->height), static_cast<std::uint32_t>(image->width) * 4};
    }
    return SourceImage{reinterpret_cast<const std::uint8_t*>(image->data),
                       static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height),
                       static_cast<std::uint32_t>(image->width), static_cast<std::uint32_t>(image->height),
                       static_cast<std::uint32_t>(image->bytes_per_line)};
  }

  DisplayOwner owner_;
  Display* dpy_;
  std::uint64_t number_;
  Rect rect_;
  int randr_base_ = 0;
  EngineClock::time_point checked_ = EngineClock::now();
  std::optional<DamageWatch> damage_;  // none on a server without DAMAGE: polled
  ImageReader reader_;
  std::vector<std::uint8_t> converted_;  // for visuals that are not blue-first
  std::vector<std::uint8_t> last_;       // polled: the last image, packed rows
  std::uint32_t last_width_ = 0;
  std::uint32_t last_height_ = 0;
  bool pending_ = false;
};

}  // namespace

Result<std::unique_ptr<CaptureControl>> start_change_capture(const CaptureTarget& target,
                                                             std::shared_ptr<FrameChannel> frames, ReadySender ready) {
  auto capture = std::make_unique<ChangeCapture>(target, std::move(frames), std::move(ready));
  try {
    if (auto started = capture->start(); !started) return fail(started.error());
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return std::unique_ptr<CaptureControl>(std::move(capture));
}

Result<std::unique_ptr<MonitorDuplication>> open_damage_duplication(const MonitorFacts& monitor) {
  Display* dpy = open_display();
  if (!dpy) return fail("Windows API error: nao abri o display X");
  auto duplication = std::make_unique<MonitorFollower>(dpy, monitor);
  if (!duplication->ok()) return fail("Windows API error: XDamageCreate falhou");
  return std::unique_ptr<MonitorDuplication>(std::move(duplication));
}

}  // namespace talvoro::x11
