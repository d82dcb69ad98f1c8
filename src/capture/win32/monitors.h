#pragma once
// Monitors in EnumDisplayMonitors order, with their GDI device names and the names a
// user knows them by (the display configuration's friendly name, else the device
// description).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/port.h"
#include "lib/result.h"

namespace talvoro::win32 {

// A monitor whose device name cannot be read is left out; failure: the system's text.
Result<std::vector<MonitorFacts>> enumerate_monitors();

// The active display path whose source is the GDI device `gdi_name` ("\\.\DISPLAY1"):
// where the display configuration keeps the facts of the screen behind it.
std::optional<DISPLAYCONFIG_PATH_INFO> display_path(const std::wstring& gdi_name);

}  // namespace talvoro::win32
