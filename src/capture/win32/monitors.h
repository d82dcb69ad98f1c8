#pragma once
// Monitors in EnumDisplayMonitors order, with their GDI device names and the names a
// user knows them by (the display configuration's friendly name, else the device
// description).
#include <vector>

#include "capture/port.h"
#include "lib/result.h"

namespace talvoro::win32 {

// A monitor whose device name cannot be read is left out; failure: the system's text.
Result<std::vector<MonitorFacts>> enumerate_monitors();

}  // namespace talvoro::win32
