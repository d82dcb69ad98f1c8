#pragma once
// The soft monitor engine's source on Windows: DXGI desktop duplication of one output.
#include <memory>

#include "capture/port.h"
#include "lib/result.h"

namespace talvoro::win32 {

// Opens the duplication of the output showing `monitor` (its handle is the HMONITOR).
// A failure carries the system's text.
Result<std::unique_ptr<MonitorDuplication>> open_desktop_duplication(const MonitorFacts& monitor);

}  // namespace talvoro::win32
