// A PipeWire stream of the portal's node, read in shared memory only (no GPU context
// here to map DMA-BUFs). Pictures come when the compositor has damage. The stream's
// thread copies the newest picture out and gives every buffer back at once: a
// compositor that finds no free buffer skips its frame, and with it that change. A
// thread of ours takes the newest copy through the FrameHandler's gate and encodes it,
// so the last change of a burst is sent once the gate opens. The stream's end (its
// node gone, an error) or the portal's Closed ends the capture.
#include "capture/wayland/stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/cursor.h"
#include "os/thread_name.h"

namespace talvoro::wayland {
namespace {

// The thumbnail of a restored entry is refreshed at most this often.
constexpr std::chrono::seconds thumbnail_every{1};

constexpr std::size_t cursor_meta_size(std::uint32_t side) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::size_t{side} * side * 4;
}

void init_pipewire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

std::optional<PixelOrder> pixel_order(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
      return PixelOrder::BlueFirst;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
      return PixelOrder::RedFirst;
    default:
      return std::nullopt;
  }
}

class PortalCapture final : public CaptureControl {
 public:
  PortalCapture(std::unique_ptr<ScreenCastSession> portal, std::uint32_t type, bool cursor_metadata,
                FrameHandler frames, ReadySender ready, std::shared_ptr<LastPictures> pictures)
      : portal_(std::move(portal)),
        type_(type),
        cursor_metadata_(cursor_metadata),
        frames_(std::move(frames)),
        ready_(std::move(ready)),
        pictures_(std::move(pictures)) {}

  ~PortalCapture() override { stop(); }

  // Connects the stream to `node` over `fd` (taken); the failure's text, or empty.
  std::string start(int fd, std::uint32_t node) {
    init_pipewire();
    loop_ = pw_thread_loop_new("talvoro-tela-pw", nullptr);
    if (!loop_) {
      close(fd);
      return "nao abri o laco do PipeWire";
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) {
      close(fd);
      return "nao abri o contexto do PipeWire";
    }
    encoder_ = std::thread([this] { encode_loop(); });
    if (pw_thread_loop_start(loop_) < 0) {
      close(fd);
      return "nao iniciei o laco do PipeWire";
    }
    pw_thread_loop_lock(loop_);
    std::string failure = connect(fd, node);
    pw_thread_loop_unlock(loop_);
    return failure;
  }

  bool finished() override { return done_.load(); }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    if (loop_) {
      pw_thread_loop_lock(loop_);
      pw_loop* loop = pw_thread_loop_get_loop(loop_);
      if (bus_watch_) pw_loop_destroy_source(loop, bus_watch_);
      bus_watch_ = nullptr;
      if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      registry_ = nullptr;
      if (stream_) pw_stream_destroy(stream_);
      stream_ = nullptr;
      if (core_) pw_core_disconnect(core_);
      core_ = nullptr;
      pw_thread_loop_unlock(loop_);
      pw_thread_loop_stop(loop_);
      if (context_) pw_context_destroy(context_);
      context_ = nullptr;
      pw_thread_loop_destroy(loop_);
      loop_ = nullptr;
    }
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
  std::string connect(int fd, std::uint32_t node) {
    node_ = node;
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
    if (!core_) return std::string("nao conectei ao PipeWire: ") + std::strerror(errno);
    core_events_.version = PW_VERSION_CORE_EVENTS;
    core_events_.error = &PortalCapture::on_core_error;
    pw_core_add_listener(core_, &core_listener_, &core_events_, this);
    stream_ = pw_stream_new(core_, "talvoro-tela",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) return std::string("nao criei o fluxo do PipeWire: ") + std::strerror(errno);
    stream_events_.version = PW_VERSION_STREAM_EVENTS;
    stream_events_.state_changed = &PortalCapture::on_state;
    stream_events_.param_changed = &PortalCapture::on_param;
    stream_events_.process = &PortalCapture::on_process;
    pw_stream_add_listener(stream_, &stream_listener_, &stream_events_, this);

    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    spa_rectangle size_default{1920, 1080};
    spa_rectangle size_min{1, 1};
    spa_rectangle size_max{16384, 16384};
    spa_fraction rate_default{60, 1};
    spa_fraction rate_min{0, 1};
    spa_fraction rate_max{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (const int r = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node, flags, params, 1); r < 0) {
      return std::string("nao liguei o fluxo do PipeWire: ") + std::strerror(-r);
    }
    // The node's removal is the stream's end, whether or not the stream's state says so.
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_) {
      registry_events_.version = PW_VERSION_REGISTRY_EVENTS;
      registry_events_.global_remove = &PortalCapture::on_global_remove;
      pw_registry_add_listener(registry_, &registry_listener_, &registry_events_, this);
    }
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    // The portal says Closed when the person ends the share from the system's side.
    if (const int bus = portal_->bus_fd(); bus >= 0) {
      bus_watch_ = pw_loop_add_io(loop, bus, SPA_IO_IN, false, &PortalCapture::on_bus, this);
    }
    return {};
  }

  // The capture has ended by itself: the session sees it and stops us.
  void end() {
    done_.store(true);
    ready_ = ReadySender();
  }

  static void on_core_error(void* data, std::uint32_t id, int, int, const char*) {
    if (id == PW_ID_CORE) static_cast<PortalCapture*>(data)->end();
  }

  static void on_bus(void* data, int, std::uint32_t) {
    auto* self = static_cast<PortalCapture*>(data);
    if (self->portal_->process_bus()) self->end();
  }

  static void on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<PortalCapture*>(data);
    if (state == PW_STREAM_STATE_STREAMING && !self->ready_sent_) {
      self->ready_sent_ = true;
      self->ready_.send();
      self->ready_ = ReadySender();
    } else if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      self->end();
    }
  }

  static void on_param(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PortalCapture*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
    if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    // A new size comes as a new format; the gate and the encoder follow any size.
    self->order_ = pixel_order(info.format);
    self->width_ = info.size.width;
    self->height_ = info.size.height;

    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    const spa_pod* params[3];
    std::uint32_t count = 0;
    // One buffer may be held back for the gate while the compositor fills the others; a
    // compositor that finds none free skips the frame, and with it that change.
    params[count++] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                                   SPA_POD_CHOICE_RANGE_Int(4, 3, 16), SPA_PARAM_BUFFERS_dataType,
                                   SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    if (self->cursor_metadata_) {
      params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
          SPA_PARAM_META_size,
          SPA_POD_CHOICE_RANGE_Int(static_cast<int>(cursor_meta_size(64)), static_cast<int>(cursor_meta_size(1)),
                                   static_cast<int>(cursor_meta_size(384)))));
    }
    pw_stream_update_params(self->stream_, params, count);
  }

  static void on_process(void* data) { static_cast<PortalCapture*>(data)->process(); }

  static void on_global_remove(void* data, std::uint32_t id) {
    auto* self = static_cast<PortalCapture*>(data);
    if (id == self->node_) self->end();
  }

  // On the stream's thread: the newest picture copied out, every buffer given back.
  void process() {
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream_)) {
      if (newest) pw_stream_queue_buffer(stream_, newest);
      newest = next;
    }
    if (!newest) return;
    const bool cursor_moved = cursor_metadata_ && read_cursor(newest->buffer);
    std::optional<SourceImage> view;
    if (has_picture(newest->buffer)) view = view_of(newest->buffer);
    {
      std::lock_guard lock(mutex_);
      if (view) {
        pending_.resize(std::size_t{view->width} * view->height * 4);
        for (std::uint32_t y = 0; y < view->height; ++y) {
          std::memcpy(pending_.data() + std::size_t{y} * view->width * 4, view->data + std::size_t{y} * view->pitch,
                      std::size_t{view->width} * 4);
        }
        pending_view_ = SourceImage{nullptr, pending_.size(), view->width, view->height, view->width * 4, view->order};
        fresh_picture_ = true;
      }
      if (cursor_moved) {
        shared_cursor_ = cursor_visible_ ? std::optional<CursorImage>(cursor_) : std::nullopt;
        fresh_cursor_ = true;
      }
    }
    pw_stream_queue_buffer(stream_, newest);
    if (view || cursor_moved) wake_.notify_one();
  }

  bool has_picture(spa_buffer* buffer) const {
    if (!order_ || width_ == 0 || height_ == 0 || buffer->n_datas < 1) return false;
    const spa_data& d = buffer->datas[0];
    if (!d.data || !d.chunk || d.chunk->size == 0) return false;
    if ((d.type != SPA_DATA_MemFd && d.type != SPA_DATA_MemPtr) || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
      return false;
    }
    if (auto* header =
            static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
      return false;
    }
    return true;
  }

  // The picture the buffer holds, when it fits in its memory.
  std::optional<SourceImage> view_of(spa_buffer* buffer) const {
    const spa_data& d = buffer->datas[0];
    const std::size_t pitch = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : std::size_t{width_} * 4;
    const std::size_t offset = d.chunk->offset;
    const std::size_t length = pitch * height_;
    if (pitch < std::size_t{width_} * 4 || offset > d.maxsize || length > d.maxsize - offset) return std::nullopt;
    return SourceImage{static_cast<const std::uint8_t*>(d.data) + offset,
                       length,
                       width_,
                       height_,
                       static_cast<std::uint32_t>(pitch),
                       *order_};
  }

  // Reads the pointer's metadata; true when it changed the picture's pointer.
  bool read_cursor(spa_buffer* buffer) {
    auto* meta =
        static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    if (!meta) return false;
    if (meta->id == 0) {
      const bool had = cursor_visible_;
      cursor_visible_ = false;
      return had;
    }
    bool changed = !cursor_visible_;
    cursor_visible_ = true;
    if (meta->bitmap_offset >= sizeof(spa_meta_cursor)) {
      const auto* bitmap =
          reinterpret_cast<const spa_meta_bitmap*>(reinterpret_cast<const std::uint8_t*>(meta) + meta->bitmap_offset);
      const std::uint32_t w = bitmap->size.width;
      const std::uint32_t h = bitmap->size.height;
      const bool red_first = bitmap->format == SPA_VIDEO_FORMAT_RGBA;
      if (w > 0 && h > 0 && w <= 384 && h <= 384 && bitmap->stride >= static_cast<std::int32_t>(w * 4) &&
          (red_first || bitmap->format == SPA_VIDEO_FORMAT_BGRA)) {
        const auto* pixels = reinterpret_cast<const std::uint8_t*>(bitmap) + bitmap->offset;
        shape_.assign(std::size_t{w} * h, 0);
        for (std::uint32_t y = 0; y < h; ++y) {
          const std::uint8_t* row = pixels + std::size_t{y} * static_cast<std::size_t>(bitmap->stride);
          for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = row + std::size_t{x} * 4;
            const std::uint32_t a = p[3];
            const std::uint32_t r = (red_first ? p[0] : p[2]) * a / 255;
            const std::uint32_t g = p[1] * a / 255;
            const std::uint32_t b = (red_first ? p[2] : p[0]) * a / 255;
            shape_[std::size_t{y} * w + x] = a << 24 | r << 16 | g << 8 | b;
          }
        }
        cursor_.width = w;
        cursor_.height = h;
        cursor_.argb = shape_;
        hotspot_x_ = meta->hotspot.x;
        hotspot_y_ = meta->hotspot.y;
        changed = true;
      }
    }
    const std::int32_t left = meta->position.x - hotspot_x_;
    const std::int32_t top = meta->position.y - hotspot_y_;
    if (left != cursor_.left || top != cursor_.top) changed = true;
    cursor_.left = left;
    cursor_.top = top;
    return changed;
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
        draw_cursor(*cursor, drawn_.data(), view.width, view.height, view.pitch, view.order, 0, 0);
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
  std::uint32_t type_;
  bool cursor_metadata_;
  FrameHandler frames_;
  ReadySender ready_;
  std::shared_ptr<LastPictures> pictures_;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook core_listener_{};
  spa_hook stream_listener_{};
  pw_core_events core_events_{};
  pw_stream_events stream_events_{};
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  pw_registry_events registry_events_{};
  std::uint32_t node_ = 0;
  spa_source* bus_watch_ = nullptr;

  // Used on the loop's thread only.
  std::optional<PixelOrder> order_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool ready_sent_ = false;
  CursorImage cursor_;
  std::vector<std::uint32_t> shape_;
  std::int32_t hotspot_x_ = 0;
  std::int32_t hotspot_y_ = 0;
  bool cursor_visible_ = false;

  // Between the two threads, under the mutex.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool halt_ = false;
  std::vector<std::uint8_t> pending_;
  SourceImage pending_view_;
  bool fresh_picture_ = false;
  std::optional<CursorImage> shared_cursor_;
  bool fresh_cursor_ = false;

  // Our thread's own.
  std::thread encoder_;
  std::vector<std::uint8_t> working_;
  SourceImage working_view_;
  std::vector<std::uint8_t> drawn_;
  EngineClock::time_point thumbnail_kept_{};

  std::atomic<bool> done_{false};
  bool stopped_ = false;
};

}  // namespace

EngineStart start_portal_capture(std::uint32_t type, bool restore, FrameHandler frames, ReadySender ready,
                                 std::shared_ptr<RestoreTokens> tokens, std::shared_ptr<LastPictures> pictures) {
  auto session = ScreenCastSession::open();
  if (!session) return EngineStart{nullptr, false, session.error()};
  std::unique_ptr<ScreenCastSession> portal = std::move(session.value());
  if (!(portal->offer().source_types & type)) return EngineStart{nullptr, true, {}};
  const std::uint32_t cursor_mode = choose_cursor_mode(portal->offer().cursor_modes);
  const std::string token = restore ? tokens->token(type) : std::string();
  StartedCast cast;
  if (auto refusal = portal->start(type, cursor_mode, token, cast)) return EngineStart{nullptr, false, refusal->text};
  // Tokens are used once: the one the portal gave now is the next share's. None (the
  // system keeps no choice) forgets the old one.
  (void)tokens->keep(type, cast.restore_token);
  auto fd = portal->open_pipewire_remote();
  if (!fd) return EngineStart{nullptr, false, fd.error()};
  auto capture = std::make_unique<PortalCapture>(std::move(portal), type, cursor_mode == cursor_metadata,
                                                 std::move(frames), std::move(ready), std::move(pictures));
  try {
    if (std::string failure = capture->start(fd.value(), cast.node); !failure.empty()) {
      return EngineStart{nullptr, false, failure};
    }
  } catch (const std::system_error& e) {
    return EngineStart{nullptr, false, e.what()};
  }
  return EngineStart{std::move(capture), false, {}};
}

}  // namespace talvoro::wayland
