#pragma once
// The PipeWire side of a share, as owners that tear down in order: the thread loop with
// its context, and the connection to the portal's remote with the one stream of its
// node. Buffers are read in shared memory only (no GPU context here to map DMA-BUFs).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/wayland/picture.h"
#include "lib/result.h"

struct pw_thread_loop;
struct pw_context;

namespace talvoro::wayland {

// The newest buffer as its metadata describes it; valid only during the call.
struct StreamFrame {
  std::optional<BufferPicture> picture;  // none when the buffer holds no new picture
  std::optional<Region> crop;
  Transform transform = Transform::None;
  std::vector<std::uint8_t> cursor;  // the cursor metadata's bytes, copied out; empty when none
};

// What the stream tells its owner, on the loop's thread.
class StreamEvents {
 public:
  virtual ~StreamEvents() = default;
  virtual void streaming() = 0;
  // The stream is over: an error, its node gone, or the watched descriptor said so.
  virtual void ended() = 0;
  virtual void frame(const StreamFrame& frame) = 0;
};

// The thread loop ("talvoro-tela-pw") and its context.
class PipeWireLoop {
 public:
  static Result<std::unique_ptr<PipeWireLoop>> start();
  ~PipeWireLoop();
  PipeWireLoop(const PipeWireLoop&) = delete;
  PipeWireLoop& operator=(const PipeWireLoop&) = delete;

  pw_thread_loop* thread_loop() const { return loop_; }
  pw_context* context() const { return context_; }

  class Lock {
   public:
    explicit Lock(const PipeWireLoop& loop);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* loop_;
  };

 private:
  PipeWireLoop() = default;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  bool running_ = false;
};

// The connection over the portal's descriptor and the stream of one node. Destroyed
// under the loop's lock, before the loop.
class PortalStream {
 public:
  // `fd` is taken. `cursor_metadata`: ask for the pointer as metadata. `watch_fd`, when
  // not -1, is watched on the loop; once `watch` answers true the stream has ended.
  static Result<std::unique_ptr<PortalStream>> connect(PipeWireLoop& loop, int fd, std::uint32_t node,
                                                       bool cursor_metadata, StreamEvents& events, int watch_fd,
                                                       std::function<bool()> watch);
  ~PortalStream();
  PortalStream(const PortalStream&) = delete;
  PortalStream& operator=(const PortalStream&) = delete;

  struct Parts;

 private:
  explicit PortalStream(PipeWireLoop& loop);
  PipeWireLoop& loop_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace talvoro::wayland
