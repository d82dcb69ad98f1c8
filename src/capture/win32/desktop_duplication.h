#pragma once
// The soft monitor engine's source on Windows: DXGI desktop duplication of one output.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <dxgi1_2.h>

#include <functional>
#include <memory>
#include <string>

#include "capture/port.h"
#include "capture/win32/d3d.h"
#include "lib/result.h"

namespace talvoro::win32 {

// Opens the duplication of the output showing `monitor` (its handle is the HMONITOR).
// A failure carries the system's text.
Result<std::unique_ptr<MonitorDuplication>> open_desktop_duplication(const MonitorFacts& monitor);

// A Direct3D device made on `adapter`.
using CreateDeviceFn = std::function<Result<D3dDevice>(IDXGIAdapter* adapter)>;

// The same over `factory`'s adapters, for a test to stand in for the system: the output
// is looked for on every adapter, and the device made on that output's own adapter,
// since DuplicateOutput refuses a device of another one (the other GPU of a laptop).
Result<std::unique_ptr<MonitorDuplication>> open_desktop_duplication(IDXGIFactory1* factory,
                                                                     const MonitorFacts& monitor,
                                                                     const CreateDeviceFn& create_device);

// The output's side: (re)creates its duplication offering `formats` (DuplicateOutput1).
using DuplicateOutputFn = std::function<HRESULT(const DXGI_FORMAT* formats, UINT count, IDXGIOutputDuplication** out)>;

// The duplication over an output given as `duplicate`, for a test to stand in for one.
Result<std::unique_ptr<MonitorDuplication>> make_desktop_duplication(D3dDevice d3d, DuplicateOutputFn duplicate,
                                                                     std::wstring output_name);

}  // namespace talvoro::win32
