// A pointer for the headless compositor, which has no input device: a virtual pointer
// (wlroots' protocol) that moves to each "X Y" line read from stdin, in output pixels of
// a 1920x1080 desktop, and answers "ok" once the compositor has taken the move.
//   wayland_pointer      runs until its input ends
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <wayland-client.h>

#include "virtual-pointer-client-protocol.h"

namespace {

constexpr unsigned desktop_width = 1920;
constexpr unsigned desktop_height = 1080;

zwlr_virtual_pointer_manager_v1* manager = nullptr;

void on_global(void*, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registry_listener{on_global, on_global_remove};

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fputs("wayland_pointer: no Wayland display\n", stderr);
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, nullptr);
  wl_display_roundtrip(display);
  if (!manager) {
    std::fputs("wayland_pointer: the compositor has no virtual pointers\n", stderr);
    return 1;
  }
  zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, nullptr);
  wl_display_roundtrip(display);
  std::printf("ready\n");
  std::fflush(stdout);
  unsigned x = 0;
  unsigned y = 0;
  std::uint32_t time = 0;
  while (std::scanf("%u %u", &x, &y) == 2) {
    zwlr_virtual_pointer_v1_motion_absolute(pointer, time += 16, x, y, desktop_width, desktop_height);
    zwlr_virtual_pointer_v1_frame(pointer);
    wl_display_roundtrip(display);
    std::printf("ok\n");
    std::fflush(stdout);
  }
  wl_display_disconnect(display);
  return 0;
}
