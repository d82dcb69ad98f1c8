#pragma once
// The soft monitor engine's source on Windows: DXGI desktop duplication of one output.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <dxgi1_2.h>

#include <chrono>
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

// The desktop and display settings as they are now, against which a refusal of
// duplication as "unsupported" is judged.
struct DisplayState {
  bool secure_desktop = false;  // the input desktop is not ours (UAC prompt, lock screen)
  std::wstring settings;        // changes at a desktop switch or a display change
};
using DisplayStateFn = std::function<DisplayState()>;

// How long duplication's refusals are taken for "not now".
struct RefusalLimits {
  // "Unsupported" lasts only until the next desktop switch or display change (and this
  // long after it, for the change to settle), or this long without one.
  std::chrono::milliseconds unsupported{10000};
  std::chrono::milliseconds settle{2000};
  // A second duplication of an output answers E_INVALIDARG (or "not currently
  // available") while the first still lives, as when a share of the same monitor is
  // started again at once: tried again for this long.
  std::chrono::milliseconds busy{2000};
};

// The duplication over an output given as `duplicate`, for a test to stand in for one.
// `display` (empty: a state that never changes) and `limits` judge refusals.
Result<std::unique_ptr<MonitorDuplication>> make_desktop_duplication(D3dDevice d3d, DuplicateOutputFn duplicate,
                                                                     std::wstring output_name,
                                                                     DisplayStateFn display = {},
                                                                     RefusalLimits limits = {});

}  // namespace talvoro::win32
