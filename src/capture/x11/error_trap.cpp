#include "capture/x11/error_trap.h"

#include <atomic>
#include <mutex>

namespace talvoro::x11 {
namespace {

thread_local int* current_error = nullptr;
thread_local bool forwarding = false;

// Xlib's own handler (it ends the process), learnt at start, and the handler another
// library installed over ours, which gets the errors outside our traps.
std::atomic<XErrorHandler> xlib_default{nullptr};
std::atomic<XErrorHandler> replaced{nullptr};

int on_x_error(Display* dpy, XErrorEvent* event) {
  if (current_error) {
    if (*current_error == 0) *current_error = event->error_code;
    return 0;
  }
  // Unexpected errors go to the library whose handler we took back, if any; never
  // to Xlib's default: a window that vanishes between two requests must not end the
  // process. A handler that chains back to ours is not followed round again.
  const XErrorHandler other = replaced.load();
  if (other && !forwarding) {
    forwarding = true;
    other(dpy, event);
    forwarding = false;
  }
  return 0;
}

// Puts our handler back if another library replaced it since.
void claim_error_handler() {
  const XErrorHandler previous = XSetErrorHandler(on_x_error);
  if (previous != on_x_error) replaced.store(previous == xlib_default.load() ? nullptr : previous);
}

}  // namespace

void init_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    // Setting no handler installs Xlib's default; setting ours then returns its address.
    const XErrorHandler before = XSetErrorHandler(nullptr);
    xlib_default.store(XSetErrorHandler(on_x_error));
    replaced.store(before == xlib_default.load() ? nullptr : before);
  });
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), outer_(current_error) {
  // Another library (Qt's xcb plugin, for one) may have set its handler since.
  claim_error_handler();
  // Errors still in flight belong to earlier calls.
  XSync(dpy_, False);
  current_error = &error_;
}

ErrorTrap::~ErrorTrap() {
  XSync(dpy_, False);
  current_error = outer_;
}

bool ErrorTrap::failed() {
  XSync(dpy_, False);
  return error_ != 0;
}

}  // namespace talvoro::x11
