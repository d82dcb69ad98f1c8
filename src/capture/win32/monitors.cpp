#include "capture/win32/monitors.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "os/win32/error_text.h"
#include "os/win32/wide_text.h"

namespace talvoro::win32 {
namespace {

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  reinterpret_cast<std::vector<HMONITOR>*>(param)->push_back(monitor);
  return TRUE;
}

std::optional<std::string> until_nul(const wchar_t* text, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && text[n] != L'\0') ++n;
  return utf8_from_wide(std::wstring_view(text, n));
}

std::optional<MONITORINFOEXW> monitor_info(HMONITOR monitor) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return std::nullopt;
  return info;
}

// The name the display configuration gives the target that shows this GDI device.
std::optional<std::string> friendly_name(const std::string& device_name) {
  const std::optional<DISPLAYCONFIG_PATH_INFO> path = display_path(wide_from_utf8(device_name));
  if (!path) return std::nullopt;
  DISPLAYCONFIG_TARGET_DEVICE_NAME target{};
  target.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
  target.header.size = sizeof target;
  target.header.adapterId = path->sourceInfo.adapterId;
  target.header.id = path->targetInfo.id;
  if (DisplayConfigGetDeviceInfo(&target.header) != ERROR_SUCCESS) return std::nullopt;
  return until_nul(target.monitorFriendlyDeviceName, std::size(target.monitorFriendlyDeviceName));
}

std::optional<std::string> device_description(const wchar_t* device_name) {
  DISPLAY_DEVICEW device{};
  device.cb = sizeof device;  // 840
  if (!EnumDisplayDevicesW(device_name, 0, &device, 0)) return std::nullopt;
  return until_nul(device.DeviceString, std::size(device.DeviceString));
}

}  // namespace

std::optional<DISPLAYCONFIG_PATH_INFO> display_path(const std::wstring& gdi_name) {
  UINT32 path_count = 0;
  UINT32 mode_count = 0;
  if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(path_count);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
  if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(), &mode_count, modes.data(), nullptr) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  paths.resize(path_count);
  for (const DISPLAYCONFIG_PATH_INFO& path : paths) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
    source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof source;
    source.header.adapterId = path.sourceInfo.adapterId;
    source.header.id = path.sourceInfo.id;
    if (DisplayConfigGetDeviceInfo(&source.header) == ERROR_SUCCESS && gdi_name == source.viewGdiDeviceName) {
      return path;
    }
  }
  return std::nullopt;
}

Result<std::vector<MonitorFacts>> enumerate_monitors() {
  std::vector<HMONITOR> handles;
  if (!EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&handles))) {
    return fail(windows_error_text(GetLastError()));
  }
  std::vector<MonitorFacts> out;
  for (HMONITOR handle : handles) {
    const auto info = monitor_info(handle);
    if (!info) continue;
    auto device_name = until_nul(info->szDevice, std::size(info->szDevice));
    if (!device_name) continue;
    MonitorFacts facts;
    facts.handle = reinterpret_cast<std::uintptr_t>(handle);
    facts.device_name = std::move(*device_name);
    const RECT& r = info->rcMonitor;
    facts.rect = Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
    facts.friendly_name = friendly_name(facts.device_name);
    if (!facts.friendly_name) facts.description = device_description(info->szDevice);
    out.push_back(std::move(facts));
  }
  return out;
}

}  // namespace talvoro::win32
