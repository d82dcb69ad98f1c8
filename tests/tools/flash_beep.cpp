// A window that flashes white and a tone that starts at the same instant, for measuring how far
// sound and picture drift apart on their way to a viewer.
//   flash_beep [--title T] [--size WxH] [--period MS] [--flash MS] [--beep MS] [--freq HZ]
// The window stays dark (#101010) and turns white for --flash ms every --period ms; a tone burst of
// --beep ms starts in the same instant: its first sample leaves the sound server's sink when the
// white is drawn. One process plays both, so the window's program is the sound's program.
// Prints "ready XID" once the window is mapped, then "flash T" for each flash, T in ms on
// CLOCK_MONOTONIC (the clock of the page's performance.now in Chromium). Ends at end of input.
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kRate = 48000;
constexpr std::size_t kBlock = 240;  // 5 ms
constexpr unsigned long kDark = 0x101010;
constexpr unsigned long kWhite = 0xffffff;

struct Options {
  std::string title = "flash-beep";
  int w = 640, h = 360;
  double period_ms = 1000, flash_ms = 100, beep_ms = 100, freq = 1000;
};

// Colour changes the sound thread asks for, each at the instant its sample is due out of the sink.
struct Schedule {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::pair<Clock::time_point, unsigned long>> changes;
};

std::atomic<bool> stopping{false};

double monotonic_ms(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// Writes silence and tone bursts in 5 ms blocks; after the block holding a burst's first sample
// it learns from the server's latency when that sample will be played and schedules the flash.
void play(const Options& o, pa_simple* s, Schedule& schedule) {
  const auto period = static_cast<std::uint64_t>(o.period_ms * kRate / 1000);
  const auto beep = static_cast<std::uint64_t>(o.beep_ms * kRate / 1000);
  // The first burst after half a second, once the stream runs steadily.
  const std::uint64_t first = kRate / 2;
  std::vector<float> buffer(kBlock * 2);
  int error = 0;
  for (std::uint64_t frame = 0; !stopping; frame += kBlock) {
    std::int64_t onset_in_block = -1;
    for (std::size_t i = 0; i < kBlock; ++i) {
      const std::uint64_t f = frame + i;
      float v = 0;
      if (f >= first) {
        const std::uint64_t in_period = (f - first) % period;
        if (in_period == 0) onset_in_block = static_cast<std::int64_t>(i);
        if (in_period < beep) {
          const double t = static_cast<double>(in_period) / kRate;
          v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * o.freq * t));
        }
      }
      buffer[2 * i] = buffer[2 * i + 1] = v;
    }
    if (pa_simple_write(s, buffer.data(), buffer.size() * sizeof(float), &error) < 0) {
      std::fprintf(stderr, "flash_beep: %s\n", pa_strerror(error));
      break;
    }
    if (onset_in_block < 0) continue;
    // The latency covers everything written so far: the block's end plays that long from now.
    const pa_usec_t latency = pa_simple_get_latency(s, &error);
    const auto after_onset = static_cast<double>(kBlock - static_cast<std::size_t>(onset_in_block)) * 1e6 / kRate;
    const auto due =
        Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(static_cast<double>(latency) - after_onset));
    std::lock_guard<std::mutex> hold(schedule.lock);
    schedule.changes.emplace_back(due, kWhite);
    schedule.changes.emplace_back(due + std::chrono::microseconds(static_cast<std::int64_t>(o.flash_ms * 1000)), kDark);
    schedule.wake.notify_one();
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const std::string value = argv[i + 1];
    if (opt == "--title") o.title = value;
    if (opt == "--size") std::sscanf(value.c_str(), "%dx%d", &o.w, &o.h);
    if (opt == "--period") o.period_ms = std::atof(value.c_str());
    if (opt == "--flash") o.flash_ms = std::atof(value.c_str());
    if (opt == "--beep") o.beep_ms = std::atof(value.c_str());
    if (opt == "--freq") o.freq = std::atof(value.c_str());
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const Options o = parse(argc, argv);
  if (o.w <= 0 || o.h <= 0 || o.period_ms <= o.flash_ms || o.period_ms <= o.beep_ms) {
    std::fprintf(stderr, "flash_beep: the period must be longer than the flash and the beep\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "flash_beep: no display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(dpy);
  XSetWindowAttributes attrs{};
  attrs.background_pixmap = None;
  attrs.event_mask = ExposureMask | StructureNotifyMask;
  const Window win = XCreateWindow(dpy, root, 40, 40, static_cast<unsigned>(o.w), static_cast<unsigned>(o.h), 0,
                                   CopyFromParent, InputOutput, CopyFromParent, CWBackPixmap | CWEventMask, &attrs);
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(o.title.data()),
                  static_cast<int>(o.title.size()));
  XStoreName(dpy, win, o.title.c_str());
  unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  unsigned long color = kDark;
  const auto paint = [&] {
    XSetForeground(dpy, gc, color);
    XFillRectangle(dpy, win, gc, 0, 0, static_cast<unsigned>(o.w), static_cast<unsigned>(o.h));
    XFlush(dpy);
  };
  XMapWindow(dpy, win);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify) break;
  }
  paint();

  // A short target length, so the tone's instant is known within a few ms; long enough that a
  // busy machine does not run the stream dry (which would move every later sample).
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100000, &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "flash_beep", PA_STREAM_PLAYBACK, nullptr, "flash and beep", &spec, nullptr,
                               &attr, &error);
  if (!s) {
    std::fprintf(stderr, "flash_beep: %s\n", pa_strerror(error));
    return 1;
  }
  std::printf("ready %lu\n", win);
  std::fflush(stdout);

  Schedule schedule;
  std::thread sound([&] { play(o, s, schedule); });
  // This thread owns the display: it draws each change at its instant and answers exposures.
  for (;;) {
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) {
      char chunk[256];
      if (read(0, chunk, sizeof chunk) <= 0) break;
    }
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == Expose) paint();
    }
    std::unique_lock<std::mutex> hold(schedule.lock);
    const auto next =
        schedule.changes.empty() ? Clock::now() + std::chrono::milliseconds(20) : schedule.changes.front().first;
    schedule.wake.wait_until(hold, std::min(next, Clock::now() + std::chrono::milliseconds(20)));
    while (!schedule.changes.empty() && schedule.changes.front().first <= Clock::now()) {
      const auto [due, change] = schedule.changes.front();
      schedule.changes.pop_front();
      color = change;
      paint();
      if (change == kWhite) {
        std::printf("flash %.3f\n", monotonic_ms(due));
        std::fflush(stdout);
      }
    }
  }
  stopping = true;
  sound.join();
  pa_simple_free(s);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  return 0;
}
