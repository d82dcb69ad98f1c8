#include "capture/win32/d3d.h"

#include <iterator>

#include "capture/win32/winrt_runtime.h"

namespace talvoro::win32 {

Result<D3dDevice> create_d3d_device(IDXGIAdapter* adapter) {
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                      D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,
                                      D3D_FEATURE_LEVEL_9_1};
  D3dDevice d3d;
  D3D_FEATURE_LEVEL level{};
  const HRESULT hr =
      // A given adapter takes the "unknown" driver type; the hardware one is its default.
      D3D11CreateDevice(adapter, adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE, nullptr,
                        D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, static_cast<UINT>(std::size(levels)),
                        D3D11_SDK_VERSION, &d3d.device, &level, &d3d.context);
  if (FAILED(hr)) return fail("DirectX error: " + hresult_text(hr));
  if (level < D3D_FEATURE_LEVEL_11_0) {
    return fail("DirectX error: Failed to create DirectX device with the recommended feature levels");
  }
  return d3d;
}

HRESULT StagingReadback::map(ID3D11Texture2D* texture, D3D11_TEXTURE2D_DESC& desc, D3D11_MAPPED_SUBRESOURCE& mapped) {
  unmap();
  texture->GetDesc(&desc);
  D3D11_TEXTURE2D_DESC staging_desc{};
  staging_desc.Width = desc.Width;
  staging_desc.Height = desc.Height;
  staging_desc.MipLevels = 1;
  staging_desc.ArraySize = 1;
  staging_desc.Format = desc.Format;
  staging_desc.SampleDesc.Count = 1;
  staging_desc.Usage = D3D11_USAGE_STAGING;
  staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
  if (const HRESULT hr = d3d_.device->CreateTexture2D(&staging_desc, nullptr, &staging_); FAILED(hr)) return hr;
  d3d_.context->CopyResource(staging_.Get(), texture);
  if (const HRESULT hr = d3d_.context->Map(staging_.Get(), 0, D3D11_MAP_READ_WRITE, 0, &mapped); FAILED(hr)) {
    staging_.Reset();
    return hr;
  }
  mapped_ = true;
  return S_OK;
}

void StagingReadback::unmap() {
  if (mapped_) d3d_.context->Unmap(staging_.Get(), 0);
  mapped_ = false;
  staging_.Reset();
}

}  // namespace talvoro::win32
