// The soft monitor engine's source on Windows: DXGI desktop duplication of the output
// that shows the monitor. A frame stays held from one wait to the next, as
// duplication expects; a lost access (a mode change, a desktop switch) re-creates the
// duplication with the wider format list. While the secure desktop shows (a UAC prompt,
// Ctrl+Alt+Del, the lock screen) or the session is disconnected, duplication is refused:
// the share keeps going without new pictures and tries again each pass. A rotated
// output is handed out in the panel's orientation and turned upright here. 16-bit float
// desktops (HDR) are converted to 8-bit sRGB, with the display's SDR white as white,
// before they reach the encoder. Duplication leaves the pointer out whenever the
// graphics card overlays it (the usual case), so its shape and position, as each frame
// reports them, are drawn into the upright picture; a pointer change alone is a change.
#include "capture/win32/desktop_duplication.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <d3d11.h>
#include <dxgi1_6.h>
#include <wrl/client.h>

#include <chrono>
#include <cwchar>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "capture/cursor.h"
#include "capture/half_float.h"
#include "capture/rotate.h"
#include "capture/win32/d3d.h"
#include "capture/win32/monitors.h"
#include "capture/win32/pointer_shape.h"
#include "capture/win32/winrt_runtime.h"

namespace talvoro::win32 {
namespace {

using Microsoft::WRL::ComPtr;

const DXGI_FORMAT first_choice_formats[] = {DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM};
const DXGI_FORMAT fallback_formats[] = {DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R8G8B8A8_UNORM,
                                        DXGI_FORMAT_B8G8R8A8_UNORM};

// The scRGB value of the desktop's SDR white on the display that shows `gdi_name`
// (1.0 = 80 nits); 1.0 where the system does not say.
float sdr_white(const std::wstring& gdi_name) {
  const std::optional<DISPLAYCONFIG_PATH_INFO> path = display_path(gdi_name);
  if (!path) return 1.0f;
  DISPLAYCONFIG_SDR_WHITE_LEVEL white{};
  white.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL;
  white.header.size = sizeof white;
  white.header.adapterId = path->targetInfo.adapterId;
  white.header.id = path->targetInfo.id;
  // 1000 stands for 80 nits.
  if (DisplayConfigGetDeviceInfo(&white.header) == ERROR_SUCCESS && white.SDRWhiteLevel > 0) {
    return static_cast<float>(white.SDRWhiteLevel) / 1000.0f;
  }
  return 1.0f;
}

Status set_per_monitor_awareness() {
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  static const auto set = reinterpret_cast<SetContext>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  if (!set) return {};  // older than Windows 10 1703: the manifest's awareness holds
  if (set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return {};
  const DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED) return {};  // an awareness was set already
  return fail(hresult_text(HRESULT_FROM_WIN32(error)));
}

QuarterTurns turns_of(DXGI_MODE_ROTATION rotation) {
  switch (rotation) {
    case DXGI_MODE_ROTATION_ROTATE90:
      return QuarterTurns::One;
    case DXGI_MODE_ROTATION_ROTATE180:
      return QuarterTurns::Two;
    case DXGI_MODE_ROTATION_ROTATE270:
      return QuarterTurns::Three;
    default:
      return QuarterTurns::None;
  }
}

using Clock = std::chrono::steady_clock;

// The input desktop's name (another than "Default" is the secure desktop, which we may
// not even open) and the output's display mode.
DisplayState display_state(const std::wstring& output_name) {
  DisplayState state;
  if (HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS)) {
    wchar_t name[128] = {};
    DWORD size = 0;
    if (GetUserObjectInformationW(desk, UOI_NAME, name, sizeof name - sizeof name[0], &size)) state.settings = name;
    CloseDesktop(desk);
    state.secure_desktop = _wcsicmp(name, L"Default") != 0;
  } else {
    state.secure_desktop = true;
  }
  DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  if (EnumDisplaySettingsW(output_name.c_str(), ENUM_CURRENT_SETTINGS, &mode)) {
    state.settings += L"|" + std::to_wstring(mode.dmPelsWidth) + L"x" + std::to_wstring(mode.dmPelsHeight) + L"@" +
                      std::to_wstring(mode.dmDisplayFrequency) + L"/" + std::to_wstring(mode.dmDisplayOrientation) +
                      L"/" + std::to_wstring(mode.dmBitsPerPel);
  }
  return state;
}

class DxgiDuplication final : public MonitorDuplication {
 public:
  DxgiDuplication(D3dDevice d3d, DuplicateOutputFn duplicate, std::wstring output_name, DisplayStateFn display,
                  RefusalLimits limits)
      : readback_(std::move(d3d)),
        duplicate_(std::move(duplicate)),
        output_name_(std::move(output_name)),
        display_(std::move(display)),
        limits_(limits) {
    if (!display_) display_ = [] { return DisplayState{}; };
  }

  ~DxgiDuplication() override {
    readback_.unmap();
    if (held_) duplication_->ReleaseFrame();  // a failure changes nothing now
  }

  // The first duplication, with the first-choice formats and then the wider list.
  Status open() {
    HRESULT hr = create(first_choice_formats, static_cast<UINT>(std::size(first_choice_formats)));
    // The output may still be held by the engine of a share that is ending.
    const Clock::time_point busy_until = Clock::now() + limits_.busy;
    while (busy(hr) && Clock::now() < busy_until) {
      Sleep(50);
      hr = create(first_choice_formats, static_cast<UINT>(std::size(first_choice_formats)));
    }
    // Some outputs (HDR, some drivers) duplicate only with the float format offered.
    if (FAILED(hr) && !not_now(hr)) hr = create(fallback_formats, static_cast<UINT>(std::size(fallback_formats)));
    if (FAILED(hr) && !not_now(hr)) return fail(hresult_text(hr));
    return {};
  }

  Result<bool> wait_change(std::chrono::milliseconds timeout) override {
    readback_.unmap();
    // A new image that the gate held back is still the newest: the frame is kept.
    if (pending_) return true;
    if (!duplication_) {
      if (auto created = recreate(); !created) return created;
      if (!duplication_) {
        // No access yet: this pass waits as long as an acquisition would.
        Sleep(static_cast<DWORD>(timeout.count()));
        return false;
      }
    }
    if (held_) {
      desktop_.Reset();
      held_ = false;
      const HRESULT hr = duplication_->ReleaseFrame();
      if (hr == DXGI_ERROR_ACCESS_LOST) return recreate();
      if (not_now(hr)) return drop();
      if (FAILED(hr)) return fail(hresult_text(hr));
    }
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    const HRESULT hr = duplication_->AcquireNextFrame(static_cast<UINT>(timeout.count()), &info, &resource);
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return false;
    if (hr == DXGI_ERROR_ACCESS_LOST) return recreate();
    if (not_now(hr)) return drop();
    if (FAILED(hr)) return fail(hresult_text(hr));
    held_ = true;
    unsupported_since_.reset();
    if (!resource) return fail("Windows API succeeded but did not return an acquired DXGI frame resource");
    if (const HRESULT as = resource.As(&desktop_); FAILED(as)) return fail(hresult_text(as));
    const bool pointer_moved = follow_pointer(info);
    if (pointer_lost_) return recreate();
    if (info.LastPresentTime.QuadPart == 0 && !pointer_moved) return false;
    pending_ = true;
    return true;
  }

  std::optional<SourceImage> read() override {
    readback_.unmap();
    pending_ = false;
    if (!desktop_) return std::nullopt;
    D3D11_TEXTURE2D_DESC desc{};
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // A failed read skips this frame only.
    if (FAILED(readback_.map(desktop_.Get(), desc, mapped))) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(mapped.pData);
    const std::size_t length = std::size_t{desc.Height} * mapped.RowPitch;
    SourceImage image;
    switch (desc.Format) {
      case DXGI_FORMAT_R8G8B8A8_UNORM:
        image = SourceImage{data, length, desc.Width, desc.Height, mapped.RowPitch, PixelOrder::RedFirst};
        break;
      case DXGI_FORMAT_B8G8R8A8_UNORM:
        image = SourceImage{data, length, desc.Width, desc.Height, mapped.RowPitch, PixelOrder::BlueFirst};
        break;
      case DXGI_FORMAT_R16G16B16A16_FLOAT:
        // Read once per duplication: a change of the HDR settings loses the access.
        if (!to_srgb_) to_srgb_.emplace(sdr_white(output_name_));
        image = to_srgb_->convert(data, length, desc.Width, desc.Height, mapped.RowPitch, converted_);
        break;
      default:
        return std::nullopt;  // not one of the formats asked for
    }
    image = rotate_image(image, turns_, rotated_);
    if (!image.data) return std::nullopt;
    // The pointer's position is in the output's upright coordinates. The view is either
    // our own buffer or the staging copy, mapped for writing.
    if (pointer_.Visible && cursor_ && cursor_->overlaps(0, 0, image.width, image.height)) {
      draw_cursor(*cursor_, const_cast<std::uint8_t*>(image.data), image.width, image.height, image.pitch, image.order,
                  0, 0);
    }
    return image;
  }

 private:
  // Codes that say "not now" rather than "never": the secure desktop, a disconnected
  // session, a mode duplication cannot follow for the moment (within its limits).
  bool not_now(HRESULT hr) {
    if (hr == DXGI_ERROR_UNSUPPORTED) return unsupported_for_now();
    return hr == E_ACCESSDENIED || hr == DXGI_ERROR_ACCESS_DENIED || hr == DXGI_ERROR_SESSION_DISCONNECTED;
  }

  static bool busy(HRESULT hr) { return hr == E_INVALIDARG || hr == DXGI_ERROR_NOT_CURRENTLY_AVAILABLE; }

  // "Unsupported" may come while the desktop switches or the display changes, and then
  // passes; one that outlasts the next such change (or a long time without one) is for
  // good, and the share fails with the system's text instead of staying blank. While the
  // secure desktop shows nothing is counted.
  bool unsupported_for_now() {
    const DisplayState state = display_();
    const Clock::time_point now = Clock::now();
    if (state.secure_desktop) {
      unsupported_since_.reset();
      return true;
    }
    if (!unsupported_since_) {
      unsupported_since_ = now;
      unsupported_settings_ = state.settings;
      changed_at_.reset();
      return true;
    }
    if (!changed_at_ && state.settings != unsupported_settings_) changed_at_ = now;
    if (changed_at_) return now - *changed_at_ < limits_.settle;
    return now - *unsupported_since_ < limits_.unsupported;
  }

  HRESULT create(const DXGI_FORMAT* formats, UINT count) {
    duplication_.Reset();
    const HRESULT hr = duplicate_(formats, count, duplication_.GetAddressOf());
    if (FAILED(hr)) {
      duplication_.Reset();
      return hr;
    }
    if (!duplication_) return E_POINTER;
    // The rotation belongs to this duplication: the output may have been turned meanwhile.
    DXGI_OUTDUPL_DESC desc{};
    duplication_->GetDesc(&desc);
    turns_ = turns_of(desc.Rotation);
    return S_OK;
  }

  // Takes the pointer's news from the frame just acquired: the position when the
  // pointer moved, the shape only when it changed. True when the picture would change.
  bool follow_pointer(const DXGI_OUTDUPL_FRAME_INFO& info) {
    bool changed = false;
    if (info.LastMouseUpdateTime.QuadPart != 0) {
      const DXGI_OUTDUPL_POINTER_POSITION& now = info.PointerPosition;
      changed = now.Visible != pointer_.Visible ||
                (now.Visible && (now.Position.x != pointer_.Position.x || now.Position.y != pointer_.Position.y));
      pointer_ = now;
    }
    if (info.PointerShapeBufferSize > 0) {
      shape_.resize(info.PointerShapeBufferSize);
      DXGI_OUTDUPL_POINTER_SHAPE_INFO shape{};
      UINT size = 0;
      const HRESULT hr =
          duplication_->GetFramePointerShape(static_cast<UINT>(shape_.size()), shape_.data(), &size, &shape);
      if (hr == DXGI_ERROR_ACCESS_LOST) {
        pointer_lost_ = true;
      } else if (SUCCEEDED(hr)) {
        // A shape that cannot be read keeps the one before.
        if (auto cursor = cursor_from_shape(shape, shape_.data(), size)) {
          cursor_ = std::move(cursor);
          changed = true;
        }
      }
    }
    if (cursor_) {
      cursor_->left = pointer_.Position.x;
      cursor_->top = pointer_.Position.y;
    }
    return changed && pointer_.Visible;
  }

  // Lets go of the duplication; the next pass makes a fresh one.
  Result<bool> drop() {
    pointer_lost_ = false;
    to_srgb_.reset();
    desktop_.Reset();
    pending_ = false;
    if (held_) duplication_->ReleaseFrame();
    held_ = false;
    duplication_.Reset();
    return false;
  }

  // After a lost access: a fresh duplication of the same output with the wider list.
  Result<bool> recreate() {
    (void)drop();
    const HRESULT hr = create(fallback_formats, static_cast<UINT>(std::size(fallback_formats)));
    if (FAILED(hr) && !not_now(hr)) return fail(hresult_text(hr));
    return false;
  }

  StagingReadback readback_;
  DuplicateOutputFn duplicate_;
  ComPtr<IDXGIOutputDuplication> duplication_;
  ComPtr<ID3D11Texture2D> desktop_;
  bool held_ = false;
  bool pending_ = false;
  QuarterTurns turns_ = QuarterTurns::None;
  std::wstring output_name_;
  std::optional<HalfFloatToSrgb> to_srgb_;
  std::vector<std::uint8_t> converted_;
  std::vector<std::uint8_t> rotated_;
  DXGI_OUTDUPL_POINTER_POSITION pointer_{};  // as last reported; hidden until then
  std::optional<CursorImage> cursor_;        // the shape, placed at the position
  std::vector<std::uint8_t> shape_;
  bool pointer_lost_ = false;
  DisplayStateFn display_;
  RefusalLimits limits_;
  std::optional<Clock::time_point> unsupported_since_;  // the first "unsupported" of a row
  std::optional<Clock::time_point> changed_at_;         // a switch or display change since
  std::wstring unsupported_settings_;
};

}  // namespace

Result<std::unique_ptr<MonitorDuplication>> make_desktop_duplication(D3dDevice d3d, DuplicateOutputFn duplicate,
                                                                     std::wstring output_name, DisplayStateFn display,
                                                                     RefusalLimits limits) {
  auto duplication = std::make_unique<DxgiDuplication>(std::move(d3d), std::move(duplicate), std::move(output_name),
                                                       std::move(display), limits);
  if (auto opened = duplication->open(); !opened) return fail(opened.error());
  return std::unique_ptr<MonitorDuplication>(std::move(duplication));
}

Result<std::unique_ptr<MonitorDuplication>> open_desktop_duplication(IDXGIFactory1* factory,
                                                                     const MonitorFacts& monitor,
                                                                     const CreateDeviceFn& create_device) {
  HRESULT hr = S_OK;
  ComPtr<IDXGIAdapter1> adapter;
  ComPtr<IDXGIOutput> output;
  std::wstring output_name;
  for (UINT a = 0; !output; ++a) {
    adapter.Reset();
    hr = factory->EnumAdapters1(a, &adapter);
    if (hr == DXGI_ERROR_NOT_FOUND) return fail("Failed to find DXGI output for the specified monitor");
    if (FAILED(hr)) return fail(hresult_text(hr));
    for (UINT i = 0;; ++i) {
      ComPtr<IDXGIOutput> candidate;
      hr = adapter->EnumOutputs(i, &candidate);
      if (hr == DXGI_ERROR_NOT_FOUND) break;
      if (FAILED(hr)) return fail(hresult_text(hr));
      DXGI_OUTPUT_DESC desc{};
      if (SUCCEEDED(candidate->GetDesc(&desc)) &&
          reinterpret_cast<std::uint64_t>(desc.Monitor) == static_cast<std::uint64_t>(monitor.handle)) {
        output = std::move(candidate);
        output_name = desc.DeviceName;
        break;
      }
    }
  }
  Result<D3dDevice> d3d = create_device(adapter.Get());
  if (!d3d) return fail(d3d.error());
  ComPtr<IDXGIOutput5> output5;
  if (hr = output.As(&output5); FAILED(hr)) return fail(hresult_text(hr));
  ComPtr<ID3D11Device> device = d3d->device;
  DuplicateOutputFn duplicate = [output5, device](const DXGI_FORMAT* formats, UINT count,
                                                  IDXGIOutputDuplication** out) {
    return output5->DuplicateOutput1(device.Get(), 0, count, formats, out);
  };
  DisplayStateFn display = [output_name] { return display_state(output_name); };
  return make_desktop_duplication(std::move(d3d.value()), std::move(duplicate), output_name, std::move(display));
}

Result<std::unique_ptr<MonitorDuplication>> open_desktop_duplication(const MonitorFacts& monitor) {
  // DuplicateOutput1 serves only a process that is per-monitor aware.
  if (auto aware = set_per_monitor_awareness(); !aware) return fail(aware.error());
  ComPtr<IDXGIFactory1> factory;
  if (const HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.GetAddressOf()));
      FAILED(hr)) {
    return fail("DirectX error: " + hresult_text(hr));
  }
  return open_desktop_duplication(factory.Get(), monitor,
                                  [](IDXGIAdapter* adapter) { return create_d3d_device(adapter); });
}

}  // namespace talvoro::win32
