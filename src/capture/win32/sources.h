#pragma once
// The Win32 port's Sources.
#include <memory>

#include "capture/port.h"

namespace talvoro::win32 {

std::unique_ptr<Sources> make_sources();

}  // namespace talvoro::win32
