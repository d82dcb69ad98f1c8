// The change-driven engine that stands where Windows has its graphics-capture engine:
// XDamage says when the window or monitor changed, XComposite (for a window) or the
// root window (for a monitor) is read through MIT-SHM, and the 16 ms gate and the
// hand-over are the core's FrameHandler. The mouse pointer is drawn into the pictures,
// and a pointer that moves over the source makes a picture of its own.
#include "capture/x11/change_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "capture/x11/damage.h"
#include "capture/x11/display.h"
#include "capture/x11/error_trap.h"
#include "capture/x11/image.h"
#include "capture/x11/monitor_capture.h"
#include "capture/x11/pointer.h"
#include "capture/x11/randr.h"
#include "capture/x11/window_capture.h"

namespace talvoro::x11 {
namespace {

// Pointer motion makes no damage: the pointer is polled at the gate's pace.
constexpr std::chrono::milliseconds pointer_poll = frame_gate;

bool overlaps(const std::optional<CursorImage>& cursor, const Rect& area) {
  return cursor && cursor->overlaps(area.left, area.top, static_cast<std::uint32_t>(area.width),
                                    static_cast<std::uint32_t>(area.height));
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
  ChangeCapture(CaptureTarget target, FrameHandler frames, ReadySender ready)
      : target_(std::move(target)), frames_(std::move(frames)), ready_(std::move(ready)) {}

  ~ChangeCapture() override {
    if (thread_.joinable()) stop();
  }

  // Starts the thread; returns when it runs or has failed to start (then with the
  // failure's outcome).
  std::optional<EngineStart> start() {
    std::promise<std::optional<EngineStart>> started;
    auto result = started.get_future();
    thread_ = std::thread([this, p = std::move(started)]() mutable { run(p); });
    std::optional<EngineStart> failure = result.get();
    if (failure) thread_.join();
    return failure;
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
  void run(std::promise<std::optional<EngineStart>>& started) {
    bool answered = false;
    auto answer = [&](std::optional<EngineStart> failure) {
      if (answered) return;
      answered = true;
      started.set_value(std::move(failure));
    };
    Display* dpy = open_display();
    if (!dpy) {
      answer(EngineStart{nullptr, false, "nao abri o display X"});
      done_.store(true);
      return;
    }
    // An exception (a huge window that finds no memory) ends this capture only; an
    // escape from the thread would end the whole process.
    try {
      capture(dpy, answer);
    } catch (const std::exception& e) {
      answer(EngineStart{nullptr, false, e.what()});
    } catch (...) {
      answer(EngineStart{nullptr, false, "erro desconhecido"});
    }
    ready_ = ReadySender();
    XCloseDisplay(dpy);
    done_.store(true);
  }

  // `started` takes the start's outcome: nullopt once the capture runs, else the failure.
  void capture(Display* dpy, const std::function<void(std::optional<EngineStart>)>& started) {
    const int screen = DefaultScreen(dpy);
    const ::Window root = RootWindow(dpy, screen);
    const bool window = target_.kind == CaptureTarget::Kind::Window;
    const auto client = static_cast<::Window>(target_.window);
    ::Window frame = root;
    std::optional<MonitorFollower> follower;
    if (window) {
      auto top = toplevel_of(dpy, client);
      ErrorTrap trap(dpy);
      // Destruction of the client ends the capture, as closing does on Windows; its
      // reparenting and unmapping tell that the manager may have given it a new frame.
      XSelectInput(dpy, client, StructureNotifyMask);
      if (!top || trap.failed()) {
        started(EngineStart{nullptr, true, {}});
        return;
      }
      frame = *top;
    } else {
      // Monitors come, go and move with RandR changes of the screen.
      follower.emplace(dpy, target_.monitor);
    }
    std::optional<DamageWatch> damage;
    damage.emplace(dpy, frame, window ? std::nullopt : std::optional<Rect>(target_.monitor.rect));
    if (!damage->ok()) {
      started(EngineStart{nullptr, false, "XDamageCreate falhou"});
      return;
    }
    ImageReader reader(dpy);
    std::vector<std::uint8_t> converted;  // for visuals that are not blue-first
    PointerWatch pointer(dpy);
    // The source's place on the screen, for the pointer.
    auto source_rect = [&]() -> std::optional<Rect> {
      return window ? window_geometry(dpy, frame) : std::optional<Rect>(target_.monitor.rect);
    };
    FrameHandler& handler = frames_;
    started(std::nullopt);
    ready_.send();
    ready_ = ReadySender();

    while (!halt_.load()) {
      // With a change pending, wake when the gate opens (rounded up, so the wake is
      // never early and wasted); otherwise wait for events.
      const auto until_open = handler.until_open(EngineClock::now());
      if (!damage->changed) {
        wait_events(dpy, wake_.read, pointer.available() ? pointer_poll : std::chrono::milliseconds(250));
      } else if (until_open > EngineClock::duration::zero()) {
        wait_events(dpy, wake_.read, std::chrono::ceil<std::chrono::milliseconds>(until_open));
      }
      bool frame_moved = false;
      while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (damage->handle(event)) continue;
        if (pointer.handle(event)) continue;
        if (window) {
          if (event.type == DestroyNotify && event.xdestroywindow.window == client) return;
          if ((event.type == ReparentNotify && event.xreparent.window == client) ||
              (event.type == UnmapNotify && event.xunmap.window == client) ||
              (event.type == MapNotify && event.xmap.window == client)) {
            frame_moved = true;
          }
        } else {
          follower->handle(event);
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
      if (follower) {
        const auto place = follower->check(EngineClock::now());
        // That display number is gone: the capture has finished.
        if (place == MonitorFollower::Place::Gone) return;
        if (place == MonitorFollower::Place::Moved) {
          target_.monitor.rect = follower->rect();
          damage->set_area(target_.monitor.rect);
          damage->changed = true;
        }
      }
      if (pointer.poll()) {
        // A move or a new shape over the source (or off it) changes the picture.
        if (const auto area = source_rect();
            area && (overlaps(pointer.cursor(), *area) || overlaps(pointer.previous(), *area))) {
          damage->changed = true;
        }
      }
      if (!damage->changed) continue;
      auto slot = handler.open(EngineClock::now());
      if (!slot) continue;
      damage->changed = false;
      // Minimised or on another desktop, a window gives nothing until it comes back.
      XImage* image =
          window ? read_window_content(dpy, frame, reader) : read_root_area(dpy, target_.monitor.rect, reader);
      if (!image) continue;
      const SourceImage view = image_view(*image, converted);
      if (const auto& cursor = pointer.cursor()) {
        // The view's pixels are this engine's own (the reader's image or `converted`).
        if (const auto area = source_rect(); area && overlaps(cursor, *area)) {
          draw_cursor(*cursor, const_cast<std::uint8_t*>(view.data), view.width, view.height, view.pitch, view.order,
                      area->left, area->top);
        }
      }
      handler.offer(std::move(*slot), view);
    }
  }

  CaptureTarget target_;
  FrameHandler frames_;
  ReadySender ready_;
  std::thread thread_;
  std::atomic<bool> halt_{false};
  std::atomic<bool> done_{false};
  Pipe wake_;
};

}  // namespace

EngineStart start_change_capture(const CaptureTarget& target, FrameHandler frames, ReadySender ready) {
  auto capture = std::make_unique<ChangeCapture>(target, std::move(frames), std::move(ready));
  try {
    if (auto failure = capture->start()) return std::move(*failure);
  } catch (const std::system_error& e) {
    return EngineStart{nullptr, false, e.what()};
  }
  return EngineStart{std::move(capture), false, {}};
}

}  // namespace talvoro::x11
