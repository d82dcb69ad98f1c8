#pragma once
// The platform port: raw facts about windows and monitors, raw pictures, and the
// change-driven video engine. Every rule about these facts (filters, sorting, the
// dark test, the grab fallbacks, pacing, the session) lives in the core; a port only
// asks its system. One body per system, picked by the build (x11/, win32/).
//
// Every method may be called from several threads at once (list connections, the
// share session, the soft capture thread); a port keeps whatever per-thread state
// its system needs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/channels.h"
#include "capture/encode.h"
#include "lib/result.h"

namespace talvoro {

using WindowId = std::uint64_t;

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A grabbed still picture: rows from the top, 4 bytes per pixel in the order blue,
// green, red, unused; a row is exactly 4 * width bytes.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  SourceImage view() const { return SourceImage{pixels.data(), pixels.size(), width, height, width * 4}; }
};

// What the listing rules need to know about one window, read in one go.
struct WindowFacts {
  std::string title;             // UTF-8 as the system gives it, untrimmed; empty if unreadable
  std::uint32_t process_id = 0;  // 0 when unknown
  std::optional<Rect> outer;     // frame included, screen coordinates; nullopt if unreadable
  bool placed = false;           // the system places it on some monitor
  bool cloaked = false;          // present but not shown (another desktop, ...)
  bool minimised = false;
  std::string process_name;  // executable's file name; empty when unreadable
};

struct MonitorFacts {
  std::uint64_t handle = 0;
  // Device name; the display number is what remains after removing the device prefix.
  std::string device_name;
  std::optional<std::string> friendly_name;
  std::optional<std::string> description;
  Rect rect;
};

// What a video engine is started with.
struct CaptureTarget {
  enum class Kind { Monitor, Window } kind = Kind::Window;
  WindowId window = 0;
  MonitorFacts monitor;
};

// The session's hold on a running change-driven engine.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  // True once the engine's thread has ended by itself (source gone, failure).
  virtual bool finished() = 0;
  // Halts the engine and returns when its thread has ended. Called exactly once.
  virtual void stop() = 0;
};

// A monitor followed for the soft monitor engine. Used by one thread only.
class MonitorDuplication {
 public:
  virtual ~MonitorDuplication() = default;
  // Waits at most `timeout` for a change of the monitor since the last read.
  // True: there is a new image to read. A failure ends the engine.
  virtual Result<bool> wait_change(std::chrono::milliseconds timeout) = 0;
  // The monitor as it is now. The view stays valid until the next call.
  virtual std::optional<SourceImage> read() = 0;
  virtual bool swap_red_blue() const = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Sources. candidate_windows: every window that passes the candidate test, in the
  // system's enumeration order; the failure text is the system's.
  virtual Result<std::vector<WindowId>> candidate_windows() = 0;
  virtual bool is_candidate(WindowId window) = 0;
  virtual std::optional<WindowFacts> window_facts(WindowId window) = 0;
  // Monitors in the system's order; the failure text is the system's.
  virtual Result<std::vector<MonitorFacts>> monitors() = 0;
  virtual std::uint32_t own_process_id() = 0;

  // Pictures. window_rect: the outer rectangle now. grab_window_content: the window's
  // own content at its current size (what it draws, even when covered), no fallback.
  // grab_screen: what the screen shows in `rect`; parts outside every screen are black.
  virtual std::optional<Rect> window_rect(WindowId window) = 0;
  virtual std::optional<Image> grab_window_content(WindowId window) = 0;
  virtual std::optional<Image> grab_screen(const Rect& rect) = 0;

  // Engines. The change-driven engine is used when this is true.
  virtual bool graphics_capture_available() = 0;
  // Starts the change-driven engine; returns once it runs (or failed to start). Its
  // thread signals `ready` once it runs, offers pictures to `frames` (see
  // FrameHandler) and ends when the source goes away or the control stops it.
  virtual Result<std::unique_ptr<CaptureControl>> start_graphics_capture(const CaptureTarget& target,
                                                                         std::shared_ptr<FrameChannel> frames,
                                                                         ReadySender ready) = 0;
  virtual Result<std::unique_ptr<MonitorDuplication>> open_monitor_duplication(const MonitorFacts& monitor) = 0;

  // Loopback sound into the session's sample queue; false when it did not start.
  // Mode 0 records the whole system, mode 1 the process `pid` and its children.
  // Answers within 2 s; runs until `stop` is set. No port records sound yet.
  virtual bool start_loopback_audio(int /*mode*/, std::uint32_t /*pid*/, Flag /*stop*/,
                                    std::shared_ptr<SampleQueue> /*queue*/) {
    return false;
  }
};

// The port this build was made with.
std::unique_ptr<Platform> make_native_platform();

}  // namespace talvoro
