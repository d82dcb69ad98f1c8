// The stream's thread hands on the newest buffer and gives every buffer back at once: a
// compositor that finds no free buffer skips its frame, and with it that change.
#include "capture/wayland/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "capture/wayland/cursor_meta.h"

namespace talvoro::wayland {
namespace {

constexpr std::size_t cursor_meta_size(std::uint32_t side) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::size_t{side} * side * 4;
}

void init_pipewire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

std::optional<StreamFormat> stream_format(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
      return StreamFormat::BGRx;
    case SPA_VIDEO_FORMAT_RGBx:
      return StreamFormat::RGBx;
    case SPA_VIDEO_FORMAT_BGRA:
      return StreamFormat::BGRA;
    case SPA_VIDEO_FORMAT_RGBA:
      return StreamFormat::RGBA;
    case SPA_VIDEO_FORMAT_xRGB_210LE:
      return StreamFormat::xRGB_210LE;
    case SPA_VIDEO_FORMAT_xBGR_210LE:
      return StreamFormat::xBGR_210LE;
    case SPA_VIDEO_FORMAT_ARGB_210LE:
      return StreamFormat::ARGB_210LE;
    case SPA_VIDEO_FORMAT_ABGR_210LE:
      return StreamFormat::ABGR_210LE;
    default:
      return std::nullopt;
  }
}

const spa_pod* meta_param(spa_pod_builder& builder, std::uint32_t type, int size) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                                                SPA_PARAM_META_type, SPA_POD_Id(type),
                                                                SPA_PARAM_META_size, SPA_POD_Int(size)));
}

}  // namespace

struct PortalStream::Parts {
  PipeWireLoop* loop = nullptr;
  StreamEvents* events = nullptr;
  bool cursor_metadata = false;
  std::uint32_t node = 0;
  std::function<bool()> watch;

  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  pw_registry* registry = nullptr;
  spa_source* watch_source = nullptr;
  spa_hook core_listener{};
  spa_hook stream_listener{};
  spa_hook registry_listener{};
  pw_core_events core_events{};
  pw_stream_events stream_events{};
  pw_registry_events registry_events{};

  // The loop's thread only.
  std::optional<StreamFormat> format;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool streaming = false;
  bool ended = false;

  void end() {
    if (ended) return;
    ended = true;
    events->ended();
  }

  static void on_core_error(void* data, std::uint32_t id, int, int, const char*) {
    if (id == PW_ID_CORE) static_cast<Parts*>(data)->end();
  }

  static void on_watch(void* data, int, std::uint32_t) {
    auto* self = static_cast<Parts*>(data);
    if (self->watch()) self->end();
  }

  static void on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<Parts*>(data);
    if (state == PW_STREAM_STATE_STREAMING && !self->streaming) {
      self->streaming = true;
      self->events->streaming();
    } else if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      self->end();
    }
  }

  static void on_global_remove(void* data, std::uint32_t id) {
    auto* self = static_cast<Parts*>(data);
    if (id == self->node) self->end();
  }

  static void on_param(void* data, std::uint32_t id, const spa_pod* param) {
    static_cast<Parts*>(data)->param_changed(id, param);
  }

  static void on_process(void* data) { static_cast<Parts*>(data)->process(); }

  void param_changed(std::uint32_t id, const spa_pod* param) {
    if (!param || id != SPA_PARAM_Format) return;
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
    if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    // A new size comes as a new format; the gate and the encoder follow any size.
    format = stream_format(info.format);
    width = info.size.width;
    height = info.size.height;

    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    const spa_pod* params[5];
    std::uint32_t count = 0;
    // One buffer may be held back for the gate while the compositor fills the others.
    params[count++] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                                   SPA_POD_CHOICE_RANGE_Int(4, 3, 16), SPA_PARAM_BUFFERS_dataType,
                                   SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[count++] = meta_param(builder, SPA_META_Header, sizeof(spa_meta_header));
    // GNOME gives a window's size only here; wlroots gives an output's turn only there.
    params[count++] = meta_param(builder, SPA_META_VideoCrop, sizeof(spa_meta_region));
    params[count++] = meta_param(builder, SPA_META_VideoTransform, sizeof(spa_meta_videotransform));
    if (cursor_metadata) {
      params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
          SPA_PARAM_META_size,
          SPA_POD_CHOICE_RANGE_Int(static_cast<int>(cursor_meta_size(64)), static_cast<int>(cursor_meta_size(1)),
                                   static_cast<int>(cursor_meta_size(max_cursor_side)))));
    }
    pw_stream_update_params(stream, params, count);
  }

  void process() {
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
      if (newest) pw_stream_queue_buffer(stream, newest);
      newest = next;
    }
    if (!newest) return;
    StreamFrame frame = describe(newest->buffer);
    pw_stream_queue_buffer(stream, newest);
    events->frame(frame);
  }

  StreamFrame describe(spa_buffer* buffer) const {
    StreamFrame frame;
    if (auto* crop = static_cast<spa_meta_region*>(
            spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
        crop && spa_meta_region_is_valid(crop)) {
      frame.crop = Region{static_cast<std::uint32_t>(std::max(0, crop->region.position.x)),
                          static_cast<std::uint32_t>(std::max(0, crop->region.position.y)), crop->region.size.width,
                          crop->region.size.height};
      // A region that starts left of or above the picture is not one we can trust.
      if (crop->region.position.x < 0 || crop->region.position.y < 0) frame.crop.reset();
    }
    if (auto* turn = static_cast<spa_meta_videotransform*>(
            spa_buffer_find_meta_data(buffer, SPA_META_VideoTransform, sizeof(spa_meta_videotransform)));
        turn && turn->transform <= SPA_META_TRANSFORMATION_Flipped270) {
      frame.transform = static_cast<Transform>(turn->transform);
    }
    if (cursor_metadata) {
      if (spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor); meta && meta->data) {
        const std::size_t size = std::min<std::size_t>(meta->size, cursor_meta_size(max_cursor_side));
        const auto* bytes = static_cast<const std::uint8_t*>(meta->data);
        frame.cursor.assign(bytes, bytes + size);
      }
    }
    frame.picture = picture_of(buffer);
    return frame;
  }

  // The picture the buffer holds, when it has one that fits in its memory.
  std::optional<BufferPicture> picture_of(spa_buffer* buffer) const {
    if (!format || width == 0 || height == 0 || buffer->n_datas < 1) return std::nullopt;
    const spa_data& d = buffer->datas[0];
    if (!d.data || !d.chunk || d.chunk->size == 0) return std::nullopt;
    if ((d.type != SPA_DATA_MemFd && d.type != SPA_DATA_MemPtr) || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
      return std::nullopt;
    }
    if (auto* header =
            static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
      return std::nullopt;
    }
    const std::size_t pitch = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : std::size_t{width} * 4;
    const std::size_t offset = d.chunk->offset;
    if (offset > d.maxsize || pitch > UINT32_MAX) return std::nullopt;
    return BufferPicture{static_cast<const std::uint8_t*>(d.data) + offset,
                         d.maxsize - offset,
                         width,
                         height,
                         static_cast<std::uint32_t>(pitch),
                         *format};
  }
};

Result<std::unique_ptr<PipeWireLoop>> PipeWireLoop::start() {
  init_pipewire();
  std::unique_ptr<PipeWireLoop> self(new PipeWireLoop());
  self->loop_ = pw_thread_loop_new("talvoro-tela-pw", nullptr);
  if (!self->loop_) return fail("nao abri o laco do PipeWire");
  self->context_ = pw_context_new(pw_thread_loop_get_loop(self->loop_), nullptr, 0);
  if (!self->context_) return fail("nao abri o contexto do PipeWire");
  if (pw_thread_loop_start(self->loop_) < 0) return fail("nao iniciei o laco do PipeWire");
  self->running_ = true;
  return self;
}

PipeWireLoop::~PipeWireLoop() {
  if (running_) pw_thread_loop_stop(loop_);
  if (context_) pw_context_destroy(context_);
  if (loop_) pw_thread_loop_destroy(loop_);
}

PipeWireLoop::Lock::Lock(const PipeWireLoop& loop) : loop_(loop.thread_loop()) { pw_thread_loop_lock(loop_); }
PipeWireLoop::Lock::~Lock() { pw_thread_loop_unlock(loop_); }

PortalStream::PortalStream(PipeWireLoop& loop) : loop_(loop), parts_(std::make_unique<Parts>()) {}

Result<std::unique_ptr<PortalStream>> PortalStream::connect(PipeWireLoop& loop, int fd, std::uint32_t node,
                                                            bool cursor_metadata, StreamEvents& events, int watch_fd,
                                                            std::function<bool()> watch) {
  std::unique_ptr<PortalStream> self(new PortalStream(loop));
  Parts& p = *self->parts_;
  p.loop = &loop;
  p.events = &events;
  p.cursor_metadata = cursor_metadata;
  p.node = node;
  p.watch = std::move(watch);
  PipeWireLoop::Lock lock(loop);
  p.core = pw_context_connect_fd(loop.context(), fd, nullptr, 0);
  if (!p.core) return fail(std::string("nao conectei ao PipeWire: ") + std::strerror(errno));
  p.core_events.version = PW_VERSION_CORE_EVENTS;
  p.core_events.error = &Parts::on_core_error;
  pw_core_add_listener(p.core, &p.core_listener, &p.core_events, &p);
  p.stream = pw_stream_new(p.core, "talvoro-tela",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!p.stream) return fail(std::string("nao criei o fluxo do PipeWire: ") + std::strerror(errno));
  p.stream_events.version = PW_VERSION_STREAM_EVENTS;
  p.stream_events.state_changed = &Parts::on_state;
  p.stream_events.param_changed = &Parts::on_param;
  p.stream_events.process = &Parts::on_process;
  pw_stream_add_listener(p.stream, &p.stream_listener, &p.stream_events, &p);

  std::uint8_t buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof(buffer));
  spa_rectangle size_default{1920, 1080};
  spa_rectangle size_min{1, 1};
  spa_rectangle size_max{16384, 16384};
  spa_fraction rate_default{60, 1};
  spa_fraction rate_min{0, 1};
  spa_fraction rate_max{1000, 1};
  // 8-bit first; the 10-bit ones are what outputs of that depth offer, narrowed on copy.
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                             SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB_210LE,
                             SPA_VIDEO_FORMAT_xBGR_210LE, SPA_VIDEO_FORMAT_ARGB_210LE, SPA_VIDEO_FORMAT_ABGR_210LE),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)))};
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (const int r = pw_stream_connect(p.stream, PW_DIRECTION_INPUT, node, flags, params, 1); r < 0) {
    return fail(std::string("nao liguei o fluxo do PipeWire: ") + std::strerror(-r));
  }
  // The node's removal is the stream's end, whether or not the stream's state says so.
  p.registry = pw_core_get_registry(p.core, PW_VERSION_REGISTRY, 0);
  if (p.registry) {
    p.registry_events.version = PW_VERSION_REGISTRY_EVENTS;
    p.registry_events.global_remove = &Parts::on_global_remove;
    pw_registry_add_listener(p.registry, &p.registry_listener, &p.registry_events, &p);
  }
  if (watch_fd >= 0) {
    p.watch_source =
        pw_loop_add_io(pw_thread_loop_get_loop(loop.thread_loop()), watch_fd, SPA_IO_IN, false, &Parts::on_watch, &p);
  }
  return self;
}

PortalStream::~PortalStream() {
  PipeWireLoop::Lock lock(loop_);
  Parts& p = *parts_;
  if (p.watch_source) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_.thread_loop()), p.watch_source);
  if (p.registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(p.registry));
  if (p.stream) pw_stream_destroy(p.stream);
  if (p.core) pw_core_disconnect(p.core);
}

}  // namespace talvoro::wayland
