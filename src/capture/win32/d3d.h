#pragma once
// The Direct3D set-up both GPU engines (desktop duplication, graphics capture) share:
// the device, and reading a texture back through a staging copy.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>

#include "lib/result.h"

namespace talvoro::win32 {

struct D3dDevice {
  Microsoft::WRL::ComPtr<ID3D11Device> device;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> context;
};

// On `adapter` (null: the default one, hardware driver), BGRA support, feature level
// 11.0 or higher. The failure reads "DirectX error: ...".
Result<D3dDevice> create_d3d_device(IDXGIAdapter* adapter = nullptr);

// A texture's pixels on the CPU side: copied into a staging texture of its size and
// format and mapped for reading, until unmap() or the next map().
class StagingReadback {
 public:
  explicit StagingReadback(D3dDevice d3d) : d3d_(std::move(d3d)) {}
  StagingReadback(const StagingReadback&) = delete;
  StagingReadback& operator=(const StagingReadback&) = delete;
  ~StagingReadback() { unmap(); }

  HRESULT map(ID3D11Texture2D* texture, D3D11_TEXTURE2D_DESC& desc, D3D11_MAPPED_SUBRESOURCE& mapped);
  void unmap();
  const D3dDevice& d3d() const { return d3d_; }

 private:
  D3dDevice d3d_;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> staging_;
  bool mapped_ = false;
};

}  // namespace talvoro::win32
