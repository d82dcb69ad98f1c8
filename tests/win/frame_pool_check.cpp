// The graphics-capture engine's frame pool against a fake of the pool's statics that
// holds the documented rule of each system: Windows 10 takes B8G8R8A8UIntNormalized and
// R16G16B16A16Float only, later systems R8G8B8A8UIntNormalized as well; any other
// format, no device or a size of nothing is an invalid argument.
//
// Usage: frame_pool_check.exe     prints PASS when every case holds
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <wrl/client.h>

#include <atomic>
#include <set>
#include <string>

#include "capture/win32/frame_pool.h"
#include "check.h"

namespace {

using Microsoft::WRL::ComPtr;
using talvoro::win_check::check;
namespace wrt = talvoro::win32::winrt;

class FakePool final : public wrt::IDirect3D11CaptureFramePool {
 public:
  FakePool(std::set<std::int32_t> formats, std::int32_t format) : formats_(std::move(formats)), format_(format) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IInspectable) || iid == wrt::iid_direct3d11_capture_frame_pool) {
      *out = static_cast<wrt::IDirect3D11CaptureFramePool*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Recreate(IInspectable* device, std::int32_t format, std::int32_t buffers,
                                     wrt::SizeInt32 size) override {
    if (!device || buffers < 1 || size.width < 1 || size.height < 1 || !formats_.count(format)) return E_INVALIDARG;
    format_ = format;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetNextFrame(wrt::IDirect3D11CaptureFrame**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameArrived(wrt::IFrameArrivedHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateCaptureSession(wrt::IGraphicsCaptureItem*, wrt::IGraphicsCaptureSession**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable**) override { return E_NOTIMPL; }
  std::int32_t format() const { return format_; }

 private:
  ~FakePool() = default;
  std::set<std::int32_t> formats_;
  std::int32_t format_;
  std::atomic<ULONG> refs_{1};
};

class FakePoolStatics final : public wrt::IDirect3D11CaptureFramePoolStatics2 {
 public:
  explicit FakePoolStatics(std::set<std::int32_t> formats) : formats_(std::move(formats)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IInspectable* device, std::int32_t format, std::int32_t buffers,
                                               wrt::SizeInt32 size, wrt::IDirect3D11CaptureFramePool** pool) override {
    *pool = nullptr;
    if (!device || buffers < 1 || size.width < 1 || size.height < 1 || !formats_.count(format)) return E_INVALIDARG;
    *pool = new FakePool(formats_, format);
    return S_OK;
  }

 private:
  std::set<std::int32_t> formats_;
};

// Stands in for the wrapped Direct3D device: only its presence matters to the pool.
class FakeDevice final : public IInspectable {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }
};

}  // namespace

int main() {
  constexpr std::int32_t red_first = 28, blue_first = 87, half_float = 10;
  struct Case {
    const char* name;
    std::set<std::int32_t> formats;
    bool created;
    std::int32_t format;
    talvoro::PixelOrder order;
  };
  const Case cases[] = {
      {"a pool that takes red-first",
       {red_first, blue_first, half_float},
       true,
       red_first,
       talvoro::PixelOrder::RedFirst},
      {"Windows 10's pool", {blue_first, half_float}, true, blue_first, talvoro::PixelOrder::BlueFirst},
      {"a pool that takes neither", {half_float}, false, 0, talvoro::PixelOrder::RedFirst},
  };
  FakeDevice device;
  for (const auto& c : cases) {
    const std::string name = c.name;
    FakePoolStatics statics(c.formats);
    ComPtr<wrt::IDirect3D11CaptureFramePool> pool;
    talvoro::win32::FramePoolFormat format;
    const HRESULT hr = talvoro::win32::create_frame_pool(&statics, &device, wrt::SizeInt32{640, 360}, &pool, format);
    if (!c.created) {
      check(FAILED(hr) && !pool, name + ": the refusal reaches the engine");
      continue;
    }
    check(SUCCEEDED(hr) && pool, name + ": created");
    if (!pool) continue;
    const auto* fake = static_cast<FakePool*>(pool.Get());
    check(fake->format() == c.format && format.pixel_format == c.format,
          name + ": format " + std::to_string(fake->format()));
    check(format.order == c.order, name + ": frames read in the pool's order");
    // A new content size re-creates the pool in the format it took.
    check(SUCCEEDED(pool->Recreate(&device, format.pixel_format, 1, wrt::SizeInt32{800, 600})),
          name + ": re-created at a new size");
  }
  return talvoro::win_check::finish("frame_pool_check");
}
