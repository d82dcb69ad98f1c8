// The soft monitor engine's source on Windows: DXGI desktop duplication of the output
// that shows the monitor. A frame stays held from one wait to the next, as
// duplication expects; a lost access (a mode change, a secure desktop) re-creates the
// duplication with the wider format list. 16-bit float desktops (HDR) are converted
// to 8-bit sRGB, with the display's SDR white as white, before they reach the encoder.
#include "capture/win32/desktop_duplication.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <d3d11.h>
#include <dxgi1_6.h>
#include <wrl/client.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "capture/half_float.h"
#include "capture/win32/monitors.h"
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

class DxgiDuplication final : public MonitorDuplication {
 public:
  DxgiDuplication(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context, ComPtr<IDXGIOutput5> output,
                  ComPtr<IDXGIOutputDuplication> duplication)
      : device_(std::move(device)),
        context_(std::move(context)),
        output_(std::move(output)),
        duplication_(std::move(duplication)) {
    DXGI_OUTPUT_DESC desc{};
    if (SUCCEEDED(output_->GetDesc(&desc))) output_name_ = desc.DeviceName;
  }

  ~DxgiDuplication() override {
    unmap();
    if (held_) duplication_->ReleaseFrame();  // a failure changes nothing now
  }

  Result<bool> wait_change(std::chrono::milliseconds timeout) override {
    unmap();
    // A new image that the gate held back is still the newest: the frame is kept.
    if (pending_) return true;
    if (held_) {
      desktop_.Reset();
      held_ = false;
      const HRESULT hr = duplication_->ReleaseFrame();
      if (hr == DXGI_ERROR_ACCESS_LOST) return recreate();
      if (FAILED(hr)) return fail(hresult_text(hr));
    }
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    const HRESULT hr = duplication_->AcquireNextFrame(static_cast<UINT>(timeout.count()), &info, &resource);
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return false;
    if (hr == DXGI_ERROR_ACCESS_LOST) return recreate();
    if (FAILED(hr)) return fail(hresult_text(hr));
    held_ = true;
    if (!resource) return fail("Windows API succeeded but did not return an acquired DXGI frame resource");
    if (const HRESULT as = resource.As(&desktop_); FAILED(as)) return fail(hresult_text(as));
    // Only the pointer moved: there is no new image.
    if (info.LastPresentTime.QuadPart == 0) return false;
    pending_ = true;
    return true;
  }

  std::optional<SourceImage> read() override {
    unmap();
    pending_ = false;
    if (!desktop_) return std::nullopt;
    D3D11_TEXTURE2D_DESC desc{};
    desktop_->GetDesc(&desc);
    D3D11_TEXTURE2D_DESC staging_desc{};
    staging_desc.Width = desc.Width;
    staging_desc.Height = desc.Height;
    staging_desc.MipLevels = 1;
    staging_desc.ArraySize = 1;
    staging_desc.Format = desc.Format;
    staging_desc.SampleDesc.Count = 1;
    staging_desc.Usage = D3D11_USAGE_STAGING;
    staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
    // A failed read skips this frame only.
    if (FAILED(device_->CreateTexture2D(&staging_desc, nullptr, &staging_))) return std::nullopt;
    context_->CopyResource(staging_.Get(), desktop_.Get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(context_->Map(staging_.Get(), 0, D3D11_MAP_READ_WRITE, 0, &mapped))) {
      staging_.Reset();
      return std::nullopt;
    }
    mapped_ = true;
    const auto* data = static_cast<const std::uint8_t*>(mapped.pData);
    const std::size_t length = std::size_t{desc.Height} * mapped.RowPitch;
    switch (desc.Format) {
      case DXGI_FORMAT_R8G8B8A8_UNORM:
        return SourceImage{data, length, desc.Width, desc.Height, mapped.RowPitch, PixelOrder::RedFirst};
      case DXGI_FORMAT_B8G8R8A8_UNORM:
        return SourceImage{data, length, desc.Width, desc.Height, mapped.RowPitch, PixelOrder::BlueFirst};
      case DXGI_FORMAT_R16G16B16A16_FLOAT: {
        // Read once per duplication: a change of the HDR settings loses the access.
        if (!to_srgb_) to_srgb_.emplace(sdr_white(output_name_));
        const SourceImage image = to_srgb_->convert(data, length, desc.Width, desc.Height, mapped.RowPitch, converted_);
        unmap();
        if (!image.data) return std::nullopt;
        return image;
      }
      default:
        return std::nullopt;  // not one of the formats asked for
    }
  }

 private:
  void unmap() {
    if (mapped_) context_->Unmap(staging_.Get(), 0);
    mapped_ = false;
    staging_.Reset();
  }

  // After a lost access: a fresh duplication of the same output with the wider list.
  Result<bool> recreate() {
    to_srgb_.reset();
    desktop_.Reset();
    pending_ = false;
    if (held_) duplication_->ReleaseFrame();
    held_ = false;
    duplication_.Reset();
    const HRESULT hr = output_->DuplicateOutput1(device_.Get(), 0, static_cast<UINT>(std::size(fallback_formats)),
                                                 fallback_formats, &duplication_);
    if (FAILED(hr)) return fail(hresult_text(hr));
    return false;
  }

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<IDXGIOutput5> output_;
  ComPtr<IDXGIOutputDuplication> duplication_;
  ComPtr<ID3D11Texture2D> desktop_;
  ComPtr<ID3D11Texture2D> staging_;
  bool held_ = false;
  bool pending_ = false;
  bool mapped_ = false;
  std::wstring output_name_;
  std::optional<HalfFloatToSrgb> to_srgb_;
  std::vector<std::uint8_t> converted_;
};

}  // namespace

Result<std::unique_ptr<MonitorDuplication>> open_desktop_duplication(const MonitorFacts& monitor) {
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                      D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,
                                      D3D_FEATURE_LEVEL_9_1};
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  D3D_FEATURE_LEVEL level{};
  HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels,
                                 static_cast<UINT>(std::size(levels)), D3D11_SDK_VERSION, &device, &level, &context);
  if (FAILED(hr)) return fail("DirectX error: " + hresult_text(hr));
  if (level < D3D_FEATURE_LEVEL_11_0) {
    return fail("DirectX error: Failed to create DirectX device with the recommended feature levels");
  }

  ComPtr<IDXGIDevice> dxgi_device;
  ComPtr<IDXGIAdapter> adapter;
  if (hr = device.As(&dxgi_device); SUCCEEDED(hr)) hr = dxgi_device->GetAdapter(&adapter);
  if (FAILED(hr)) return fail(hresult_text(hr));
  ComPtr<IDXGIOutput> output;
  for (UINT i = 0;; ++i) {
    ComPtr<IDXGIOutput> candidate;
    hr = adapter->EnumOutputs(i, &candidate);
    if (hr == DXGI_ERROR_NOT_FOUND) return fail("Failed to find DXGI output for the specified monitor");
    if (FAILED(hr)) return fail(hresult_text(hr));
    DXGI_OUTPUT_DESC desc{};
    if (SUCCEEDED(candidate->GetDesc(&desc)) &&
        reinterpret_cast<std::uint64_t>(desc.Monitor) == static_cast<std::uint64_t>(monitor.handle)) {
      output = std::move(candidate);
      break;
    }
  }
  if (auto aware = set_per_monitor_awareness(); !aware) return fail(aware.error());

  ComPtr<IDXGIOutput5> output5;
  if (hr = output.As(&output5); FAILED(hr)) return fail(hresult_text(hr));
  ComPtr<IDXGIOutputDuplication> duplication;
  hr = output5->DuplicateOutput1(device.Get(), 0, static_cast<UINT>(std::size(first_choice_formats)),
                                 first_choice_formats, &duplication);
  if (FAILED(hr)) {
    // Some outputs (HDR, some drivers) duplicate only with the float format offered.
    hr = output5->DuplicateOutput1(device.Get(), 0, static_cast<UINT>(std::size(fallback_formats)), fallback_formats,
                                   &duplication);
  }
  if (FAILED(hr)) return fail(hresult_text(hr));
  return std::unique_ptr<MonitorDuplication>(std::make_unique<DxgiDuplication>(
      std::move(device), std::move(context), std::move(output5), std::move(duplication)));
}

}  // namespace talvoro::win32
