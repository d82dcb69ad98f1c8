// The animated picture of animated_screen as a Wayland client: a full-screen toplevel that
// draws a new frame at each of the compositor's frame callbacks (so at the output's rate),
// scrolled and stamped with the wall clock's time code as drawn. On stdout: "ready" once the
// compositor has taken the first frame; "drawn CODE" for each frame committed, CODE its time
// code; and where the compositor reports when it showed a frame (presentation-time; a
// headless output discards them) "shown CODE MS", MS the wall clock then (ms, fractional).
//   animated_wayland      runs until killed
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <wayland-client.h>

#include "animated_page.h"
#include "presentation-time-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace {

using animated::block;
using animated::code_bits;
using animated::height;
using animated::width;

// Shows the scrolling page full screen and logs when each frame was drawn and, if the compositor
// reports it, shown. main binds the globals, gives the surface its toplevel role, waits for the
// first configure and only then builds the page and the shared-memory buffers. From there a single
// thread alternates between draw and wl_display_dispatch, and the listener callbacks run inside
// the dispatch. They steer draw through flags: frame_due in Client asks for the next frame, and
// busy in a Buffer keeps draw out of memory the compositor may still be reading.
constexpr int buffer_count = 3;
constexpr std::size_t stride = std::size_t{width} * 4;
constexpr std::size_t buffer_bytes = stride * height;

// One of the images that share a single mapping. busy is set when draw commits the buffer and
// cleared by on_release; in between, its pixels must not be written.
struct Buffer {
  wl_buffer* buffer = nullptr;
  std::uint32_t* pixels = nullptr;
  bool busy = false;
};

// Carries a frame's time code to its presentation report. draw allocates one per frame, and
// whichever of on_presented or on_discarded arrives frees it.
struct Feedback {
  struct Client* client = nullptr;
  std::uint64_t code = 0;
};

// The state all callbacks share. Listeners keep its address and the addresses of its buffers, so
// it must not be moved or copied once they are registered; main keeps it on its stack for the
// whole run.
struct Client {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  wp_presentation* presentation = nullptr;
  clockid_t presentation_clock = CLOCK_MONOTONIC;
  wl_surface* surface = nullptr;
  bool configured = false;
  // True from the start, because no frame callback can arrive before a first frame has been
  // committed.
  bool frame_due = true;
  bool said_ready = false;
  Buffer buffers[buffer_count];
  std::vector<std::uint32_t> page;
  unsigned frame = 0;
};

double clock_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* c = static_cast<Client*>(data);
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    // Version 4 is the lowest that has wl_surface_damage_buffer, which draw uses.
    c->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    c->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    c->wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
  } else if (std::strcmp(interface, wp_presentation_interface.name) == 0) {
    c->presentation = static_cast<wp_presentation*>(wl_registry_bind(registry, name, &wp_presentation_interface, 1));
  }
  (void)version;
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registry_listener{on_global, on_global_remove};

// A client that leaves pings unanswered can be treated as hung by the compositor.
void on_ping(void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener wm_base_listener{on_ping};

// The configure has to be acknowledged before a buffer is committed; the flag ends main's wait.
void on_surface_configure(void* data, xdg_surface* surface, std::uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  static_cast<Client*>(data)->configured = true;
}
const xdg_surface_listener surface_listener{on_surface_configure};

void on_toplevel_configure(void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {}
void on_toplevel_close(void*, xdg_toplevel*) {}
// The two null entries belong to events of later xdg_toplevel versions, which are not sent to an
// object bound at version 1.
const xdg_toplevel_listener toplevel_listener{on_toplevel_configure, on_toplevel_close, nullptr, nullptr};

// Presentation times count on a clock the compositor picks, so on_presented needs its id to
// convert them.
void on_clock_id(void* data, wp_presentation*, std::uint32_t clock) {
  static_cast<Client*>(data)->presentation_clock = static_cast<clockid_t>(clock);
}
const wp_presentation_listener presentation_listener{on_clock_id};

void on_sync_output(void*, struct wp_presentation_feedback*, wl_output*) {}
void on_presented(void* data, struct wp_presentation_feedback* feedback, std::uint32_t sec_hi, std::uint32_t sec_lo,
                  std::uint32_t nsec, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  auto* f = static_cast<Feedback*>(data);
  Client* c = f->client;
  // The presentation clock's time on the wall clock.
  const double shown =
      static_cast<double>((std::uint64_t{sec_hi} << 32) | sec_lo) * 1000.0 + static_cast<double>(nsec) / 1e6;
  // Both clocks are read now, and their difference moves the presentation time onto the wall
  // clock. If the frame was shown at 5000 ms, the presentation clock reads 5004 and the wall clock
  // 900004, the result is 900000. This is a full time in milliseconds, while the code beside it
  // wraps at 2^24 (about 4.7 hours), so a reader must reduce it before comparing.
  const double wall = shown + (clock_ms(CLOCK_REALTIME) - clock_ms(c->presentation_clock));
  std::printf("shown %llu %.3f\n", static_cast<unsigned long long>(f->code), wall);
  std::fflush(stdout);
  wp_presentation_feedback_destroy(feedback);
  delete f;
}
void on_discarded(void* data, struct wp_presentation_feedback* feedback) {
  wp_presentation_feedback_destroy(feedback);
  delete static_cast<Feedback*>(data);
}
const wp_presentation_feedback_listener feedback_listener{on_sync_output, on_presented, on_discarded};

void on_release(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
const wl_buffer_listener buffer_listener{on_release};

void on_frame_done(void* data, wl_callback* callback, std::uint32_t) {
  wl_callback_destroy(callback);
  auto* c = static_cast<Client*>(data);
  // Pacing comes from here alone: no timer runs, and a compositor that withholds callbacks also
  // stops the drawing.
  c->frame_due = true;
  if (!c->said_ready) {
    c->said_ready = true;
    std::printf("ready\n");
    std::fflush(stdout);
  }
}
const wl_callback_listener frame_listener{on_frame_done};

// Puts all buffers in one anonymous shared file of 3 x 8294400 bytes, starting at 0, 8294400 and
// 16588800. Returns false when the memory cannot be had, with errno left for main's message.
bool make_buffers(Client& c) {
  const int fd = memfd_create("animated-wayland", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(buffer_bytes * buffer_count)) != 0) return false;
  // The mapping must be MAP_SHARED, or the compositor would not see what draw writes.
  void* mem = mmap(nullptr, buffer_bytes * buffer_count, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) return false;
  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, static_cast<std::int32_t>(buffer_bytes * buffer_count));
  for (int i = 0; i < buffer_count; ++i) {
    Buffer& b = c.buffers[i];
    b.pixels = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(mem) + buffer_bytes * i);
    b.buffer = wl_shm_pool_create_buffer(pool, static_cast<std::int32_t>(buffer_bytes * i), width, height,
                                         static_cast<std::int32_t>(stride), WL_SHM_FORMAT_XRGB8888);
    wl_buffer_add_listener(b.buffer, &buffer_listener, &b);
  }
  // The buffers keep the pool's memory alive and the mapping outlasts the descriptor, so both
  // handles can go now.
  wl_shm_pool_destroy(pool);
  close(fd);
  return true;
}

// Draws and commits the next frame into a free buffer; false when none is free yet.
bool draw(Client& c) {
  Buffer* free_buffer = nullptr;
  for (Buffer& b : c.buffers) {
    if (!b.busy) {
      free_buffer = &b;
      break;
    }
  }
  if (!free_buffer) return false;
  // The offset runs 0, 6, ... 1074 and is 0 again at frame 180. The lowest window ends at row
  // 2154, inside the page's 2160 rows. The counter moves only once a free buffer is found, so a
  // failed attempt skips no rows.
  const int offset = static_cast<int>((c.frame++ * animated::scroll_rows) % height);
  std::memcpy(free_buffer->pixels, c.page.data() + static_cast<std::size_t>(offset) * width, buffer_bytes);
  // Taken after the page copy, so the copy's time is not counted as display delay.
  const std::uint64_t code = animated::time_code();
  for (int i = 0; i < code_bits + 2; ++i) {
    const std::uint32_t colour = animated::code_block_white(code, i) ? 0xffffffu : 0u;
    for (int y = 0; y < block; ++y) {
      std::uint32_t* row =
          free_buffer->pixels + static_cast<std::size_t>(y) * width + static_cast<std::size_t>(i) * block;
      for (int x = 0; x < block; ++x) row[x] = colour;
    }
  }
  wl_surface_attach(c.surface, free_buffer->buffer, 0, 0);
  wl_surface_damage_buffer(c.surface, 0, 0, width, height);
  // The frame callback and the feedback below attach to the next commit, so both must be requested
  // before it.
  wl_callback_add_listener(wl_surface_frame(c.surface), &frame_listener, &c);
  if (c.presentation) {
    auto* f = new Feedback{&c, code};
    wp_presentation_feedback_add_listener(wp_presentation_feedback(c.presentation, c.surface), &feedback_listener, f);
  }
  wl_surface_commit(c.surface);
  std::printf("drawn %llu\n", static_cast<unsigned long long>(code));
  std::fflush(stdout);
  // Set before any further dispatch, so a release event cannot come in first and be overwritten.
  free_buffer->busy = true;
  c.frame_due = false;
  return true;
}

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "animated_wayland: no Wayland display: %s\n", std::strerror(errno));
    return 1;
  }
  Client c;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &c);
  // The round trip returns once the registry's first announcements have been handled, so a global
  // still null here was not offered.
  wl_display_roundtrip(display);
  if (!c.compositor || !c.shm || !c.wm_base) {
    std::fputs("animated_wayland: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n", stderr);
    return 1;
  }
  xdg_wm_base_add_listener(c.wm_base, &wm_base_listener, &c);
  if (c.presentation) wp_presentation_add_listener(c.presentation, &presentation_listener, &c);
  c.surface = wl_compositor_create_surface(c.compositor);
  xdg_surface* shell_surface = xdg_wm_base_get_xdg_surface(c.wm_base, c.surface);
  xdg_surface_add_listener(shell_surface, &surface_listener, &c);
  xdg_toplevel* toplevel = xdg_surface_get_toplevel(shell_surface);
  xdg_toplevel_add_listener(toplevel, &toplevel_listener, &c);
  xdg_toplevel_set_app_id(toplevel, "talvoro-animated");
  xdg_toplevel_set_fullscreen(toplevel, nullptr);
  // A first commit without a buffer asks for the initial configure; attaching a buffer before that
  // is a protocol error.
  wl_surface_commit(c.surface);
  while (!c.configured) {
    if (wl_display_dispatch(display) < 0) return 1;
  }
  c.page = animated::make_page();
  if (!make_buffers(c)) {
    std::fprintf(stderr, "animated_wayland: no shared memory: %s\n", std::strerror(errno));
    return 1;
  }
  for (;;) {
    // When no buffer is free, frame_due stays true. The dispatch then sleeps until an event, such
    // as a release, and the draw is tried again. The dispatch also sends the requests draw has
    // queued.
    if (c.frame_due) draw(c);
    if (wl_display_dispatch(display) < 0) return 1;
  }
}
