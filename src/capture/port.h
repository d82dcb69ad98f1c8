#pragma once
// The capture port, split by role: what the system knows of its windows and monitors
// and how it grabs still pictures (Sources), and its video engines (VideoEngines).
// Loopback sound is a port of its own (loopback_audio.h). Every rule about these
// facts (filters, sorting, the dark test, the grab fallbacks, pacing, the session,
// the error texts' wording) lives in the core; a port only asks its system and
// returns the system's own error text. One body per system, picked by the build
// (x11/, win32/), made by make_capture_port.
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
#include "capture/frame_handler.h"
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
  SourceImage view() const {
    return SourceImage{pixels.data(), pixels.size(), width, height, width * 4, PixelOrder::BlueFirst};
  }
};

// What the listing rules need to know about one window, read in one go.
struct WindowFacts {
  std::string title;             // as the system gives it, untrimmed; empty if unreadable
  std::uint32_t process_id = 0;  // 0 when unknown
  std::optional<Rect> outer;     // frame included, screen coordinates; nullopt if unreadable
  bool placed = false;           // the system places it on some monitor
  bool cloaked = false;          // present but not shown (another desktop, ...)
  bool minimised = false;
  std::string process_name;  // executable's file name; empty when unreadable
  // The process whose sound the window shows, where it is not the window's owner (a
  // Windows store app's frame belongs to ApplicationFrameHost); 0: the owner's.
  std::uint32_t sound_process_id = 0;
  // The entry stands for the system's own chooser, which asks the person at the share's
  // start (the list says so with "asks").
  bool system_asks = false;
};

struct MonitorFacts {
  std::uint64_t handle = 0;
  // Device name; the display number is what remains after removing the device prefix.
  std::string device_name;
  std::optional<std::string> friendly_name;
  std::optional<std::string> description;
  Rect rect;
  bool system_asks = false;  // as WindowFacts::system_asks
};

class Sources {
 public:
  virtual ~Sources() = default;

  // candidate_windows: every window that passes the candidate test, in the system's
  // enumeration order. Failures carry the system's text.
  virtual Result<std::vector<WindowId>> candidate_windows() = 0;
  virtual bool is_candidate(WindowId window) = 0;
  virtual std::optional<WindowFacts> window_facts(WindowId window) = 0;
  // Monitors in the system's order.
  virtual Result<std::vector<MonitorFacts>> monitors() = 0;
  virtual std::uint32_t own_process_id() = 0;

  // window_rect: the outer rectangle now. grab_window_content: the window's own
  // content at its current size (what it draws, even when covered), no fallback.
  // grab_screen: what the screen shows in `rect`; parts outside every screen are black.
  virtual std::optional<Rect> window_rect(WindowId window) = 0;
  virtual std::optional<Image> grab_window_content(WindowId window) = 0;
  virtual std::optional<Image> grab_screen(const Rect& rect) = 0;
};

// What a change-driven engine is started with, resolved by the core.
struct CaptureTarget {
  enum class Kind { Monitor, Window } kind = Kind::Window;
  WindowId window = 0;
  MonitorFacts monitor;
};

// The session's hold on a running video engine, of either kind. The engine's thread
// signals ready once it runs, hands its images to its FrameHandler, and ends when its
// source goes away, it fails, or stop() is called.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  // True once the engine's thread has ended by itself (source gone, failure).
  virtual bool finished() = 0;
  // Halts the engine; returns once it will offer no more images. Called exactly once.
  virtual void stop() = 0;
};

// The outcome of starting a change-driven engine: a control, or why not.
struct EngineStart {
  std::unique_ptr<CaptureControl> control;  // null when it did not start
  bool source_refused = false;              // the system would not capture this source
  std::string system_error;                 // otherwise, the system's text
};

// A monitor followed for the soft monitor engine. Used by one thread only.
class MonitorDuplication {
 public:
  virtual ~MonitorDuplication() = default;
  // Waits at most `timeout` for a change of the monitor since the last read.
  // True: there is a new image to read. A failure (the system's text) ends the engine.
  virtual Result<bool> wait_change(std::chrono::milliseconds timeout) = 0;
  // The monitor as it is now. The view stays valid until the next call.
  virtual std::optional<SourceImage> read() = 0;
};

class VideoEngines {
 public:
  virtual ~VideoEngines() = default;

  // The change-driven engine is used when this is true.
  virtual bool graphics_capture_available() = 0;
  // Starts the change-driven engine; returns once it runs (or failed to start).
  virtual EngineStart start_graphics_capture(const CaptureTarget& target, FrameHandler frames, ReadySender ready) = 0;
  // The soft monitor engine's source; the failure is the system's text.
  virtual Result<std::unique_ptr<MonitorDuplication>> open_monitor_duplication(const MonitorFacts& monitor) = 0;
};

struct CapturePort {
  std::shared_ptr<Sources> sources;
  std::shared_ptr<VideoEngines> video;
};

// Capabilities a test host switches off; the product uses the defaults.
struct CaptureOptions {
  bool change_driven_engine = true;  // off: every share takes the soft engines
};

// The port this build was made with.
CapturePort make_capture_port(const CaptureOptions& options = {});

}  // namespace talvoro
