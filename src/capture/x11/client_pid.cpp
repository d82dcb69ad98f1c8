/*
 * Asks the X server over X-Resource which process made the window, and reads the window's own
 * property only when that gives 0. Both steps report failure as 0, so the first nonzero answer
 * wins.
 */
#include "capture/x11/client_pid.h"

#include "capture/x11/display.h"
#include "capture/x11/error_trap.h"

namespace talvoro::x11 {
namespace {

std::uint32_t client_process_id(Display* dpy, ::Window w) {
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(dpy, &event_base, &error_base)) return 0;
  int major = 0, minor = 0;
  // Client ids came with version 1.2.
  if (!XResQueryVersion(dpy, &major, &minor) || major < 1 || (major == 1 && minor < 2)) return 0;
  XResClientIdSpec spec{};
  spec.client = w;
  spec.mask = XRES_CLIENT_ID_PID_MASK;
  long count = 0;
  XResClientIdValue* ids = nullptr;
  ErrorTrap trap(dpy);
  const int status = XResQueryClientIds(dpy, 1, &spec, &count, &ids);
  std::uint32_t pid = 0;
  if (status == Success && !trap.failed()) {
    for (long i = 0; i < count; ++i) {
      if (XResGetClientIdType(&ids[i]) != XRES_CLIENT_ID_PID) continue;
      const pid_t value = XResGetClientPid(&ids[i]);
      // Only positive pids count; with several matching entries the last one stays.
      if (value > 0) pid = static_cast<std::uint32_t>(value);
    }
  }
  // The list is freed after a trapped error too, not just on success.
  if (ids) XResClientIdsDestroy(count, ids);
  return pid;
}

}  // namespace

std::uint32_t claimed_process_id(Display* dpy, ::Window w) {
  auto pid = property_longs(dpy, w, "_NET_WM_PID", XA_CARDINAL);
  // Format-32 items arrive as longs, 64 bits wide on many systems; the mask keeps the low 32 bits.
  return pid && !pid->empty() ? static_cast<std::uint32_t>(pid->front() & 0xFFFFFFFFul) : 0;
}

std::uint32_t window_process_id(Display* dpy, ::Window w) {
  if (const std::uint32_t pid = client_process_id(dpy, w)) return pid;
  return claimed_process_id(dpy, w);
}

}  // namespace talvoro::x11
