#pragma once
// The X11 port's Sources, and the extensions every part of the port relies on.
#include <memory>

#include "capture/port.h"

namespace talvoro::x11 {

// Asked once, at the port's making.
struct Extensions {
  bool composite = false;
  bool damage = false;
  bool shm = false;
};

std::unique_ptr<Sources> make_sources(Extensions extensions);

}  // namespace talvoro::x11
