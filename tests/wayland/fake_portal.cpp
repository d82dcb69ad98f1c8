// A ScreenCast portal and its PipeWire source, holding the portal's documented behaviour
// with the odd answers real back ends give, for the cases no compositor here shows:
//   --handle-type s|o        CreateSession's session_handle as a string or an object path
//   --cursor-modes N         AvailableCursorModes (5: hidden and metadata)
//   --cursor good|header|pixels|stride|hidden
//                            the cursor metadata: whole, or with its bitmap header, its
//                            pixels or stride x height pointing out of the region, or
//                            a zero-size bitmap
//   --format bgrx|xrgb210    the one pixel format offered
//   --size WxH --crop X,Y,W,H  the picture, and a crop region (the colour fills only it)
//   --colour RRGGBB          the picture's colour
//   --choice FILE            what the chooser answers when asked: "ok", "cancel" or "fail"
// Restore tokens as the portal keeps them: a SelectSources that carries one forgets it; a
// new one comes only with a successful Start. Each event is a line on stdout ("ready",
// "asked", "restored", "start CODE").
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace {

constexpr char portal_path[] = "/org/freedesktop/portal/desktop";
constexpr char screencast[] = "org.freedesktop.portal.ScreenCast";
constexpr std::uint32_t cursor_side = 64;
constexpr int cursor_size = static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 64 * 64 * 4);

struct Options {
  std::string handle_type = "s";
  std::uint32_t cursor_modes = 7;
  std::string cursor = "good";
  bool ten_bit = false;
  std::uint32_t width = 640;
  std::uint32_t height = 480;
  bool crop = false;
  std::int32_t crop_x = 0, crop_y = 0;
  std::uint32_t crop_w = 0, crop_h = 0;
  std::uint32_t colour = 0x3080c0;
  std::string choice_file;
};

Options options;
std::set<std::string> valid_tokens;
std::string pending_restore;  // per process: one session at a time in the tests
unsigned next_token = 0;
std::atomic<std::uint32_t> node_id{SPA_ID_INVALID};
std::atomic<bool> streaming{false};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string choice() {
  if (options.choice_file.empty()) return "ok";
  std::ifstream in(options.choice_file);
  std::string answer;
  std::getline(in, answer);
  return answer.empty() ? "ok" : answer;
}

// ---- PipeWire: a driver stream that sends a picture 30 times a second.

struct Source {
  pw_thread_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_source* timer = nullptr;
  std::uint32_t stride = 0;
};
Source source;

std::uint32_t pixel_word() {
  const std::uint32_t r = options.colour >> 16 & 0xff, g = options.colour >> 8 & 0xff, b = options.colour & 0xff;
  if (!options.ten_bit) return 0xffu << 24 | r << 16 | g << 8 | b;  // BGRx in memory
  const auto ten = [](std::uint32_t v) { return v << 2 | v >> 6; };
  return 3u << 30 | ten(r) << 20 | ten(g) << 10 | ten(b);
}

void fill_cursor(spa_meta* meta) {
  if (!meta || meta->size < static_cast<std::uint32_t>(cursor_size)) return;
  auto* c = static_cast<spa_meta_cursor*>(meta->data);
  c->id = 1;
  c->flags = 0;
  c->position = {100, 80};
  c->hotspot = {0, 0};
  c->bitmap_offset = sizeof(spa_meta_cursor);
  auto* bitmap = SPA_PTROFF(c, c->bitmap_offset, spa_meta_bitmap);
  bitmap->format = SPA_VIDEO_FORMAT_RGBA;
  bitmap->size = {cursor_side, cursor_side};
  bitmap->stride = cursor_side * 4;
  bitmap->offset = sizeof(spa_meta_bitmap);
  auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, std::uint8_t);
  // The top half opaque white, the bottom half white at half alpha, premultiplied.
  for (std::uint32_t i = 0; i < cursor_side * cursor_side; ++i) {
    const std::uint8_t value = i < cursor_side * cursor_side / 2 ? 255 : 128;
    pixels[i * 4] = pixels[i * 4 + 1] = pixels[i * 4 + 2] = pixels[i * 4 + 3] = value;
  }
  if (options.cursor == "header") c->bitmap_offset = 0x7ff00000;
  if (options.cursor == "pixels") bitmap->offset = 0x7ff00000;
  if (options.cursor == "stride") bitmap->stride = 1 << 22;
  if (options.cursor == "hidden") bitmap->size = {0, 0};
}

void on_process(void*) {
  pw_buffer* b = pw_stream_dequeue_buffer(source.stream);
  if (!b) return;
  spa_buffer* buf = b->buffer;
  auto* data = static_cast<std::uint8_t*>(buf->datas[0].data);
  if (!data) {
    pw_stream_queue_buffer(source.stream, b);
    return;
  }
  const std::uint32_t word = pixel_word();
  for (std::uint32_t y = 0; y < options.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t{y} * source.stride);
    for (std::uint32_t x = 0; x < options.width; ++x) {
      const bool inside =
          !options.crop || (static_cast<std::int64_t>(x) >= options.crop_x && x < options.crop_x + options.crop_w &&
                            static_cast<std::int64_t>(y) >= options.crop_y && y < options.crop_y + options.crop_h);
      row[x] = inside ? word : (options.ten_bit ? 3u << 30 : 0xffu << 24);
    }
  }
  if (auto* crop =
          static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
    crop->region.position = {options.crop ? options.crop_x : 0, options.crop ? options.crop_y : 0};
    crop->region.size = {options.crop ? options.crop_w : 0, options.crop ? options.crop_h : 0};
  }
  fill_cursor(spa_buffer_find_meta(buf, SPA_META_Cursor));
  buf->datas[0].chunk->offset = 0;
  buf->datas[0].chunk->size = source.stride * options.height;
  buf->datas[0].chunk->stride = static_cast<std::int32_t>(source.stride);
  pw_stream_queue_buffer(source.stream, b);
}

void on_timeout(void*, std::uint64_t) {
  if (streaming) pw_stream_trigger_process(source.stream);
}

void on_state(void*, pw_stream_state, pw_stream_state state, const char*) {
  if (node_id == SPA_ID_INVALID && state >= PW_STREAM_STATE_PAUSED) node_id = pw_stream_get_node_id(source.stream);
  streaming = state == PW_STREAM_STATE_STREAMING;
  if (state == PW_STREAM_STATE_STREAMING) {
    timespec first{0, 1}, every{0, 33'000'000};
    pw_loop_update_timer(pw_thread_loop_get_loop(source.loop), source.timer, &first, &every, false);
  }
}

const spa_pod* meta(spa_pod_builder& b, std::uint32_t type, int size) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                                                SPA_PARAM_META_type, SPA_POD_Id(type),
                                                                SPA_PARAM_META_size, SPA_POD_Int(size)));
}

void on_param(void*, std::uint32_t id, const spa_pod* param) {
  if (!param || id != SPA_PARAM_Format) return;
  source.stride = options.width * 4;
  std::uint8_t bytes[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, bytes, sizeof(bytes));
  const spa_pod* params[4];
  std::uint32_t n = 0;
  params[n++] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                                 SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
                                 SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(source.stride * options.height)),
                                 SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(source.stride)),
                                 SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
  params[n++] = meta(b, SPA_META_Header, sizeof(spa_meta_header));
  params[n++] = meta(b, SPA_META_VideoCrop, sizeof(spa_meta_region));
  if (options.cursor_modes & 4) params[n++] = meta(b, SPA_META_Cursor, cursor_size);
  pw_stream_update_params(source.stream, params, n);
}

bool start_source() {
  pw_init(nullptr, nullptr);
  source.loop = pw_thread_loop_new("fake-portal", nullptr);
  pw_thread_loop_lock(source.loop);
  pw_thread_loop_start(source.loop);
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(source.loop), nullptr, 0);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (!core) {
    pw_thread_loop_unlock(source.loop);
    return false;
  }
  source.stream =
      pw_stream_new(core, "fake-portal-source",
                    pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  static pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.process = on_process;
  events.state_changed = on_state;
  events.param_changed = on_param;
  pw_stream_add_listener(source.stream, &source.listener, &events, nullptr);
  source.timer = pw_loop_add_timer(pw_thread_loop_get_loop(source.loop), on_timeout, nullptr);
  std::uint8_t bytes[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, bytes, sizeof(bytes));
  spa_rectangle size{options.width, options.height};
  spa_fraction rate{30, 1};
  spa_fraction max_rate{30, 1};
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(options.ten_bit ? SPA_VIDEO_FORMAT_xRGB_210LE : SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_Fraction(&max_rate)))};
  pw_stream_connect(source.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  pw_thread_loop_unlock(source.loop);
  for (int i = 0; i < 200 && node_id == SPA_ID_INVALID; ++i) usleep(25'000);
  return node_id != SPA_ID_INVALID;
}

// ---- The portal on the bus.

sd_bus* bus = nullptr;

// The request's path from the caller's name and its handle_token, as the portal makes it.
std::string request_path(sd_bus_message* m, const std::string& token) {
  std::string sender = sd_bus_message_get_sender(m) + 1;
  for (char& c : sender) c = c == '.' ? '_' : c;
  return std::string(portal_path) + "/request/" + sender + "/" + token;
}

// Reads the a{sv} options: the strings we use, and `restore_token`.
std::string read_options(sd_bus_message* m, std::string& handle_token, std::string& session_token) {
  std::string restore;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return restore;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const std::string k = key ? key : "";
    const char* contents = nullptr;
    sd_bus_message_peek_type(m, nullptr, &contents);
    if (contents && std::strcmp(contents, "s") == 0 &&
        (k == "handle_token" || k == "session_handle_token" || k == "restore_token")) {
      const char* value = nullptr;
      sd_bus_message_read(m, "v", "s", &value);
      (k == "handle_token" ? handle_token : k == "session_handle_token" ? session_token : restore) = value;
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  return restore;
}

template <typename Append>
void respond(const std::string& path, std::uint32_t code, Append append) {
  sd_bus_message* signal = nullptr;
  sd_bus_message_new_signal(bus, &signal, path.c_str(), "org.freedesktop.portal.Request", "Response");
  sd_bus_message_append(signal, "u", code);
  append(signal);
  sd_bus_send(bus, signal, nullptr);
  sd_bus_message_unref(signal);
}

int no_results(sd_bus_message* signal) { return sd_bus_message_append(signal, "a{sv}", 0); }

int on_portal(sd_bus_message* m, void*, sd_bus_error*) {
  const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
  const std::string iface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
  if (iface == "org.freedesktop.DBus.Properties" && member == "Get") {
    const char* interface = nullptr;
    const char* name = nullptr;
    sd_bus_message_read(m, "ss", &interface, &name);
    const std::string n = name ? name : "";
    std::uint32_t value = n == "version" ? 4 : n == "AvailableSourceTypes" ? 3 : options.cursor_modes;
    return sd_bus_reply_method_return(m, "v", "u", value);
  }
  if (iface != screencast) return 0;
  std::string handle_token, session_token;
  if (member == "CreateSession") {
    read_options(m, handle_token, session_token);
    std::string sender = sd_bus_message_get_sender(m) + 1;
    for (char& c : sender) c = c == '.' ? '_' : c;
    const std::string session = std::string(portal_path) + "/session/" + sender + "/" + session_token;
    const std::string path = request_path(m, handle_token);
    sd_bus_reply_method_return(m, "o", path.c_str());
    respond(path, 0, [&](sd_bus_message* r) {
      return sd_bus_message_append(r, "a{sv}", 1, "session_handle", options.handle_type.c_str(), session.c_str());
    });
    return 1;
  }
  const char* session = nullptr;
  sd_bus_message_read(m, "o", &session);
  if (member == "SelectSources") {
    const std::string restore = read_options(m, handle_token, session_token);
    // The portal forgets a token once it is used.
    pending_restore = valid_tokens.erase(restore) ? restore : "";
    const std::string path = request_path(m, handle_token);
    sd_bus_reply_method_return(m, "o", path.c_str());
    respond(path, 0, no_results);
    return 1;
  }
  if (member == "Start") {
    const char* parent = nullptr;
    sd_bus_message_read(m, "s", &parent);
    read_options(m, handle_token, session_token);
    const std::string path = request_path(m, handle_token);
    sd_bus_reply_method_return(m, "o", path.c_str());
    std::uint32_t code = 0;
    if (pending_restore.empty()) {
      say("asked");
      const std::string answer = choice();
      code = answer == "ok" ? 0 : answer == "cancel" ? 1 : 2;
    } else {
      say("restored");
    }
    pending_restore.clear();
    say("start " + std::to_string(code));
    if (code != 0) {
      respond(path, code, no_results);
      return 1;
    }
    const std::string token = "fake-token-" + std::to_string(getpid()) + "-" + std::to_string(++next_token);
    valid_tokens.insert(token);
    respond(path, 0, [&](sd_bus_message* r) {
      sd_bus_message_open_container(r, 'a', "{sv}");
      sd_bus_message_append(r, "{sv}", "restore_token", "s", token.c_str());
      sd_bus_message_open_container(r, 'e', "sv");
      sd_bus_message_append(r, "s", "streams");
      sd_bus_message_open_container(r, 'v', "a(ua{sv})");
      sd_bus_message_append(r, "a(ua{sv})", 1, node_id.load(), 0);
      sd_bus_message_close_container(r);
      sd_bus_message_close_container(r);
      return sd_bus_message_close_container(r);
    });
    return 1;
  }
  if (member == "OpenPipeWireRemote") {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string where = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/pipewire-0";
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", where.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
      return sd_bus_reply_method_errorf(m, "org.freedesktop.portal.Error.Failed", "no PipeWire");
    }
    const int r = sd_bus_reply_method_return(m, "h", fd);
    close(fd);
    return r;
  }
  return 0;
}

int on_session(sd_bus_message* m, void*, sd_bus_error*) {
  const char* member = sd_bus_message_get_member(m);
  if (member && std::strcmp(member, "Close") == 0) return sd_bus_reply_method_return(m, "");
  return 0;
}

bool parse(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--handle-type") {
      options.handle_type = value;
    } else if (key == "--cursor-modes") {
      options.cursor_modes = static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "--cursor") {
      options.cursor = value;
    } else if (key == "--format") {
      options.ten_bit = value == "xrgb210";
    } else if (key == "--size") {
      std::sscanf(value.c_str(), "%ux%u", &options.width, &options.height);
    } else if (key == "--crop") {
      options.crop = std::sscanf(value.c_str(), "%d,%d,%u,%u", &options.crop_x, &options.crop_y, &options.crop_w,
                                 &options.crop_h) == 4;
    } else if (key == "--colour") {
      options.colour = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
    } else if (key == "--choice") {
      options.choice_file = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) {
    std::fprintf(stderr, "fake_portal: unknown option\n");
    return 2;
  }
  if (!start_source()) {
    std::fprintf(stderr, "fake_portal: no PipeWire source\n");
    return 1;
  }
  int r = sd_bus_open_user(&bus);
  if (r >= 0) r = sd_bus_add_object(bus, nullptr, portal_path, on_portal, nullptr);
  if (r >= 0) r = sd_bus_add_fallback(bus, nullptr, "/org/freedesktop/portal/desktop/session", on_session, nullptr);
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0);
  if (r < 0) {
    std::fprintf(stderr, "fake_portal: the bus refused: %s\n", std::strerror(-r));
    return 1;
  }
  say("ready");
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r == 0) sd_bus_wait(bus, UINT64_MAX);
  }
}
