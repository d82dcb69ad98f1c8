#pragma once
// X errors caught around calls, instead of Xlib's default handler, which ends the
// process.
#include "capture/x11/xlib.h"

namespace talvoro::x11 {

// Calls XInitThreads once and installs the error handler, before any other Xlib call.
void init_xlib();

// Catches X errors of the calls made on `dpy` while it lives. Errors are tracked per
// thread, and every thread talks over its own connection.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to answer every request so far; true when any failed.
  bool failed();

 private:
  Display* dpy_;
  int error_ = 0;
  int* outer_;
};

}  // namespace talvoro::x11
