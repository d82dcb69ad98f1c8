// The share's steps, coordinated: ask the portal (the kept choice used once), connect the
// stream, and run our thread "talvoro-tela-wl", which takes the newest picture through
// the FrameHandler's gate, draws a metadata pointer and encodes, so the last change of a
// burst is sent once the gate opens. The stream's end (its node gone, an error) or the
// portal's Closed ends the share.
#include "capture/wayland/share.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "capture/cursor.h"
#include "capture/wayland/cursor_meta.h"
#include "capture/wayland/picture.h"
#include "capture/wayland/pipewire_stream.h"
#include "capture/wayland/portal.h"
#include "os/thread_name.h"

namespace talvoro::wayland {
namespace {

// The thumbnail of a restored entry is refreshed at most this often.
constexpr std::chrono::seconds thumbnail_every{1};

// The pointer as the buffers' metadata last left it (the stream's thread only).
class PointerState {
 public:
  // True when the picture's pointer changed.
  bool update(const CursorMeta& meta) {
    switch (meta.state) {
      case CursorMeta::State::Unchanged:
        return false;
      case CursorMeta::State::Hidden: {
        const bool had = visible_;
        visible_ = false;
        return had;
      }
      case CursorMeta::State::Shown:
        break;
    }
    bool changed = !visible_;
    visible_ = true;
    if (meta.shape) {
      image_.width = meta.shape->width;
      image_.height = meta.shape->height;
      image_.argb = meta.shape->argb;
      hotspot_x_ = meta.hotspot_x;
      hotspot_y_ = meta.hotspot_y;
      changed = true;
    }
    const std::int32_t left = meta.x - hotspot_x_;
    const std::int32_t top = meta.y - hotspot_y_;
    changed = changed || left != image_.left || top != image_.top;
    image_.left = left;
    image_.top = top;
    return changed;
  }
  std::optional<CursorImage> shown() const { return visible_ ? std::optional<CursorImage>(image_) : std::nullopt; }

 private:
  CursorImage image_;
  std::int32_t hotspot_x_ = 0;
  std::int32_t hotspot_y_ = 0;
  bool visible_ = false;
};

class PortalShare final : public CaptureControl, private StreamEvents {
 public:
  PortalShare(std::unique_ptr<ScreenCastSession> portal, SourceType type, FrameHandler frames, ReadySender ready,
              std::shared_ptr<LastPictures> pictures)
      : portal_(std::move(portal)),
        type_(type),
        frames_(std::move(frames)),
        ready_(std::move(ready)),
        pictures_(std::move(pictures)) {}

  ~PortalShare() override { stop(); }

  // Connects the stream to `node` over `fd` (taken); the failure's text, or empty.
  std::string start(int fd, std::uint32_t node, bool cursor_metadata) {
    auto loop = PipeWireLoop::start();
    if (!loop) {
      ::close(fd);
      return loop.error();
    }
    loop_ = std::move(loop.value());
    encoder_ = std::thread([this] { encode_loop(); });
    auto stream = PortalStream::connect(*loop_, fd, node, cursor_metadata, *this, portal_->bus_fd(),
                                        [this] { return portal_->process_bus(); });
    if (!stream) return stream.error();
    stream_ = std::move(stream.value());
    return {};
  }

  bool finished() override { return done_.load(); }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    // The stream before its loop, the loop before our thread, the portal last.
    stream_.reset();
    loop_.reset();
    {
      std::lock_guard lock(mutex_);
      halt_ = true;
    }
    wake_.notify_all();
    if (encoder_.joinable()) encoder_.join();
    ready_ = ReadySender();
    if (portal_) portal_->close();
    done_.store(true);
  }

 private:
  // The stream's thread.
  void streaming() override {
    ready_.send();
    ready_ = ReadySender();
  }

  void ended() override {
    done_.store(true);
    ready_ = ReadySender();
  }

  void frame(const StreamFrame& frame) override {
    const bool cursor_moved = !frame.cursor.empty() && pointer_.update(read_cursor_meta(frame.cursor));
    SourceImage view;
    Region region;
    if (frame.picture) {
      region = visible_region(frame.crop, frame.picture->width, frame.picture->height);
      view = upright_picture(*frame.picture, region, frame.transform, copy_, turn_);
    }
    {
      std::lock_guard lock(mutex_);
      if (view.data) {
        pending_.swap(copy_);
        pending_view_ = view;
        pending_view_.data = nullptr;
        // The pointer's place is the stream's; a cropped picture starts further in.
        pending_origin_ = {static_cast<std::int32_t>(region.x), static_cast<std::int32_t>(region.y)};
        fresh_picture_ = true;
      }
      if (cursor_moved) {
        shared_cursor_ = pointer_.shown();
        fresh_cursor_ = true;
      }
    }
    if (view.data || cursor_moved) wake_.notify_one();
  }

  // Our thread: the newest picture through the gate, the pointer drawn where the
  // compositor sends it as metadata, then encoded.
  void encode_loop() {
    set_current_thread_name("talvoro-tela-wl");
    std::unique_lock lock(mutex_);
    while (!halt_) {
      wake_.wait(lock, [&] { return halt_ || fresh_picture_ || (fresh_cursor_ && !working_.empty()); });
      if (halt_) break;
      const auto until_open = frames_.until_open(EngineClock::now());
      if (until_open > EngineClock::duration::zero()) {
        wake_.wait_for(lock, until_open, [&] { return halt_; });
        continue;
      }
      if (fresh_picture_) {
        working_.swap(pending_);
        working_view_ = pending_view_;
        working_origin_ = pending_origin_;
        fresh_picture_ = false;
      }
      fresh_cursor_ = false;
      const std::optional<CursorImage> cursor = shared_cursor_;
      lock.unlock();
      SourceImage view = working_view_;
      view.data = working_.data();
      if (cursor) {
        // The clean picture stays for the next move of the pointer alone.
        drawn_ = working_;
        draw_cursor(*cursor, drawn_.data(), view.width, view.height, view.pitch, view.order, working_origin_.first,
                    working_origin_.second);
        view.data = drawn_.data();
      }
      const auto now = EngineClock::now();
      if (auto slot = frames_.open(now)) {
        frames_.offer(std::move(*slot), view);
        if (now - thumbnail_kept_ >= thumbnail_every) {
          thumbnail_kept_ = now;
          pictures_->keep(type_, view);
        }
      }
      lock.lock();
    }
  }

  std::unique_ptr<ScreenCastSession> portal_;
  SourceType type_;
  FrameHandler frames_;
  ReadySender ready_;
  std::shared_ptr<LastPictures> pictures_;
  std::unique_ptr<PipeWireLoop> loop_;
  std::unique_ptr<PortalStream> stream_;

  // The stream's thread only.
  PointerState pointer_;
  std::vector<std::uint8_t> copy_;
  std::vector<std::uint8_t> turn_;

  // Between the two threads, under the mutex.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool halt_ = false;
  std::vector<std::uint8_t> pending_;
  SourceImage pending_view_;
  std::pair<std::int32_t, std::int32_t> pending_origin_;
  bool fresh_picture_ = false;
  std::optional<CursorImage> shared_cursor_;
  bool fresh_cursor_ = false;

  // Our thread's own.
  std::thread encoder_;
  std::vector<std::uint8_t> working_;
  SourceImage working_view_;
  std::pair<std::int32_t, std::int32_t> working_origin_;
  std::vector<std::uint8_t> drawn_;
  EngineClock::time_point thumbnail_kept_{};

  std::atomic<bool> done_{false};
  bool stopped_ = false;
};

// The portal's steps, from a new session to the stream's node. The kept choice is taken
// only as it is sent: the portal forgets it then, whatever the Start's answer.
std::optional<PortalRefusal> ask_portal(ScreenCastSession& portal, SourceSelection& selection, bool restore,
                                        RestoreTokens& tokens, StartedCast& cast) {
  if (auto refusal = portal.create_session()) return refusal;
  if (restore) selection.restore_token = tokens.take(selection.type);
  if (auto refusal = portal.select_sources(selection)) return refusal;
  return portal.start(cast);
}

}  // namespace

EngineStart start_portal_capture(SourceType type, bool restore, FrameHandler frames, ReadySender ready,
                                 std::shared_ptr<RestoreTokens> tokens, std::shared_ptr<LastPictures> pictures) {
  auto session = ScreenCastSession::open();
  if (!session) return EngineStart{nullptr, false, session.error()};
  std::unique_ptr<ScreenCastSession> portal = std::move(session.value());
  if (!(portal->offer().source_types & type)) return EngineStart{nullptr, true, {}};
  SourceSelection selection{type, choose_cursor_mode(portal->offer().cursor_modes), {}};
  StartedCast cast;
  if (auto refusal = ask_portal(*portal, selection, restore, *tokens, cast)) {
    return EngineStart{nullptr, false, refusal->text};
  }
  // The choice made now is the next share's; none (the system keeps no choice) forgets the old one.
  (void)tokens->keep(type, cast.restore_token);
  auto fd = portal->open_pipewire_remote();
  if (!fd) return EngineStart{nullptr, false, fd.error()};
  auto share =
      std::make_unique<PortalShare>(std::move(portal), type, std::move(frames), std::move(ready), std::move(pictures));
  try {
    if (std::string failure = share->start(fd.value(), cast.node, selection.cursor_mode == cursor_metadata);
        !failure.empty()) {
      return EngineStart{nullptr, false, failure};
    }
  } catch (const std::system_error& e) {
    return EngineStart{nullptr, false, e.what()};
  }
  return EngineStart{std::move(share), false, {}};
}

}  // namespace talvoro::wayland
