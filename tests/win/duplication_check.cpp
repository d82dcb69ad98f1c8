// Desktop duplication and the capture thread's loop against fakes of the system that
// hold its documented rules: a duplication goes invalid at a desktop switch (every
// acquisition then answers ACCESS_LOST), DuplicateOutput is refused while the secure
// desktop shows or the session is disconnected, a frame must be released before the
// next is acquired, and a rotated output hands out the panel-oriented image with its
// rotation in DXGI_OUTDUPL_DESC. The pointer is not in the image: each frame says
// whether the pointer moved (LastMouseUpdateTime, then PointerPosition in the output's
// upright coordinates) and whether its shape changed (PointerShapeBufferSize), and the
// shape is read with GetFramePointerShape while the frame is held; a new duplication
// reports both on its first frame. The textures are real (Direct3D 11 under Wine).
//
// Usage: duplication_check.exe     prints PASS when every case holds
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <d3d11.h>
#include <dxgi1_6.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/win32/d3d.h"
#include "capture/win32/desktop_duplication.h"
#include "capture/win32/message_loop.h"
#include "check.h"

namespace {

using Microsoft::WRL::ComPtr;
using talvoro::win_check::check;
using namespace std::chrono_literals;

// The pointer as the system knows it. `moves` and `shapes` count its changes.
struct FakePointer {
  bool visible = false;
  POINT position{};
  DXGI_OUTDUPL_POINTER_SHAPE_INFO shape{};
  std::vector<std::uint8_t> bytes;
  int moves = 0, shapes = 0;
  int shape_reads = 0;
};

// The system's side: one output, its current desktop, and who may duplicate it.
struct FakeOutput {
  FakePointer pointer;
  int presents = 0;                 // desktop updates
  ComPtr<ID3D11Texture2D> texture;  // the desktop image, panel-oriented
  UINT width = 0, height = 0;
  DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY;
  int desktop = 0;         // bumped at each desktop switch
  int refusals = 0;        // DuplicateOutput calls still refused
  HRESULT refusal = S_OK;  // with this code
  int duplications = 0;
  std::atomic<int> live{0};  // duplications not yet released: one at a time per output
};

class FakeDuplication final : public IDXGIOutputDuplication {
 public:
  explicit FakeDuplication(FakeOutput& output) : output_(output), desktop_(output.desktop) { ++output_.live; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IDXGIObject) || iid == __uuidof(IDXGIOutputDuplication)) {
      *out = this;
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
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return E_NOTIMPL; }

  void STDMETHODCALLTYPE GetDesc(DXGI_OUTDUPL_DESC* desc) override {
    *desc = {};
    desc->ModeDesc.Width = output_.width;
    desc->ModeDesc.Height = output_.height;
    desc->Rotation = output_.rotation;
  }
  HRESULT STDMETHODCALLTYPE AcquireNextFrame(UINT, DXGI_OUTDUPL_FRAME_INFO* info, IDXGIResource** resource) override {
    *resource = nullptr;
    if (held_) return DXGI_ERROR_INVALID_CALL;
    if (desktop_ != output_.desktop) return DXGI_ERROR_ACCESS_LOST;
    *info = {};
    const FakePointer& pointer = output_.pointer;
    const bool presented = seen_presents_ != output_.presents;
    const bool moved = seen_moves_ != pointer.moves;
    const bool shaped = seen_shapes_ != pointer.shapes && !pointer.bytes.empty();
    if (!presented && !moved && !shaped) return DXGI_ERROR_WAIT_TIMEOUT;
    held_ = true;
    ++clock_;
    if (presented) {
      info->LastPresentTime.QuadPart = clock_;
      info->AccumulatedFrames = 1;
    }
    if (moved) {
      info->LastMouseUpdateTime.QuadPart = clock_;
      info->PointerPosition.Visible = pointer.visible;
      if (pointer.visible) info->PointerPosition.Position = pointer.position;
    }
    if (shaped) info->PointerShapeBufferSize = static_cast<UINT>(pointer.bytes.size());
    seen_presents_ = output_.presents;
    seen_moves_ = pointer.moves;
    seen_shapes_ = pointer.shapes;
    return output_.texture->QueryInterface(__uuidof(IDXGIResource), reinterpret_cast<void**>(resource));
  }
  HRESULT STDMETHODCALLTYPE GetFrameDirtyRects(UINT, RECT*, UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFrameMoveRects(UINT, DXGI_OUTDUPL_MOVE_RECT*, UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFramePointerShape(UINT size, void* buffer, UINT* required,
                                                 DXGI_OUTDUPL_POINTER_SHAPE_INFO* info) override {
    if (!held_) return DXGI_ERROR_INVALID_CALL;
    if (desktop_ != output_.desktop) return DXGI_ERROR_ACCESS_LOST;
    FakePointer& pointer = output_.pointer;
    *required = static_cast<UINT>(pointer.bytes.size());
    if (size < pointer.bytes.size()) return DXGI_ERROR_MORE_DATA;
    std::memcpy(buffer, pointer.bytes.data(), pointer.bytes.size());
    *info = pointer.shape;
    ++pointer.shape_reads;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MapDesktopSurface(DXGI_MAPPED_RECT*) override { return DXGI_ERROR_UNSUPPORTED; }
  HRESULT STDMETHODCALLTYPE UnMapDesktopSurface() override { return DXGI_ERROR_UNSUPPORTED; }
  HRESULT STDMETHODCALLTYPE ReleaseFrame() override {
    if (!held_) return DXGI_ERROR_INVALID_CALL;
    held_ = false;
    return desktop_ != output_.desktop ? DXGI_ERROR_ACCESS_LOST : S_OK;
  }

 private:
  ~FakeDuplication() { --output_.live; }
  FakeOutput& output_;
  const int desktop_;
  std::atomic<ULONG> refs_{1};
  bool held_ = false;
  // What this duplication has reported; a new one reports everything on its first frame.
  int seen_presents_ = -1, seen_moves_ = -1, seen_shapes_ = -1;
  LONGLONG clock_ = 0;
};

talvoro::win32::DuplicateOutputFn duplicate_of(FakeOutput& output) {
  return [&output](const DXGI_FORMAT*, UINT, IDXGIOutputDuplication** out) -> HRESULT {
    *out = nullptr;
    if (output.refusals > 0) {
      --output.refusals;
      return output.refusal;
    }
    // This process duplicates the output already.
    if (output.live.load() > 0) return E_INVALIDARG;
    ++output.duplications;
    *out = new FakeDuplication(output);
    return S_OK;
  };
}

// The adapters side, for finding the monitor's output: a factory of adapters, each
// with its outputs. DuplicateOutput refuses (E_INVALIDARG) a device that was not made
// on the output's own adapter; a device made here carries its adapter as private data.
const GUID made_on_adapter{0x6c1b2a57, 0x1d0e, 0x4f3a, {0x9a, 0x61, 0x2e, 0x55, 0x0b, 0x7c, 0x13, 0xd4}};

#define TALVORO_DXGI_OBJECT                                                                                  \
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }        \
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; } \
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }             \
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return E_NOTIMPL; }                         \
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }                                              \
  ULONG STDMETHODCALLTYPE Release() override {                                                               \
    const ULONG left = --refs_;                                                                              \
    if (left == 0) delete this;                                                                              \
    return left;                                                                                             \
  }                                                                                                          \
  std::atomic<ULONG> refs_{1};

template <class T>
HRESULT answer(T* self, REFIID iid, std::initializer_list<GUID> ids, void** out) {
  for (const GUID& id : ids) {
    if (iid == id) {
      *out = self;
      self->AddRef();
      return S_OK;
    }
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

class FakeDxgiOutput final : public IDXGIOutput5 {
 public:
  FakeDxgiOutput(IDXGIAdapter* adapter, HMONITOR monitor, const wchar_t* name, FakeOutput& output)
      : adapter_(adapter), monitor_(monitor), name_(name), output_(output) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return answer(this, iid,
                  {__uuidof(IUnknown), __uuidof(IDXGIObject), __uuidof(IDXGIOutput), __uuidof(IDXGIOutput1),
                   __uuidof(IDXGIOutput2), __uuidof(IDXGIOutput3), __uuidof(IDXGIOutput4), __uuidof(IDXGIOutput5)},
                  out);
  }
  TALVORO_DXGI_OBJECT
  HRESULT STDMETHODCALLTYPE GetDesc(DXGI_OUTPUT_DESC* desc) override {
    *desc = {};
    wcsncpy(desc->DeviceName, name_, 31);
    desc->AttachedToDesktop = TRUE;
    desc->Monitor = monitor_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDisplayModeList(DXGI_FORMAT, UINT, UINT*, DXGI_MODE_DESC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindClosestMatchingMode(const DXGI_MODE_DESC*, DXGI_MODE_DESC*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE WaitForVBlank() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TakeOwnership(IUnknown*, WINBOOL) override { return E_NOTIMPL; }
  void STDMETHODCALLTYPE ReleaseOwnership() override {}
  HRESULT STDMETHODCALLTYPE GetGammaControlCapabilities(DXGI_GAMMA_CONTROL_CAPABILITIES*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetGammaControl(const DXGI_GAMMA_CONTROL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetGammaControl(DXGI_GAMMA_CONTROL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDisplaySurface(IDXGISurface*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDisplaySurfaceData(IDXGISurface*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFrameStatistics(DXGI_FRAME_STATISTICS*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDisplayModeList1(DXGI_FORMAT, UINT, UINT*, DXGI_MODE_DESC1*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindClosestMatchingMode1(const DXGI_MODE_DESC1*, DXGI_MODE_DESC1*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDisplaySurfaceData1(IDXGIResource*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DuplicateOutput(IUnknown* device, IDXGIOutputDuplication** out) override {
    return DuplicateOutput1(device, 0, 0, nullptr, out);
  }
  WINBOOL STDMETHODCALLTYPE SupportsOverlays() override { return FALSE; }
  HRESULT STDMETHODCALLTYPE CheckOverlaySupport(DXGI_FORMAT, IUnknown*, UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CheckOverlayColorSpaceSupport(DXGI_FORMAT, DXGI_COLOR_SPACE_TYPE, IUnknown*,
                                                          UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DuplicateOutput1(IUnknown* device, UINT, UINT count, const DXGI_FORMAT* formats,
                                             IDXGIOutputDuplication** out) override {
    *out = nullptr;
    ComPtr<ID3D11Device> d3d;
    if (!device || FAILED(device->QueryInterface(__uuidof(ID3D11Device), reinterpret_cast<void**>(d3d.GetAddressOf()))))
      return E_INVALIDARG;
    IDXGIAdapter* made_on = nullptr;
    UINT size = sizeof made_on;
    if (FAILED(d3d->GetPrivateData(made_on_adapter, &size, &made_on)) || made_on != adapter_) return E_INVALIDARG;
    return duplicate_of(output_)(formats, count, out);
  }

 private:
  ~FakeDxgiOutput() = default;
  IDXGIAdapter* adapter_;
  HMONITOR monitor_;
  const wchar_t* name_;
  FakeOutput& output_;
};

class FakeAdapter final : public IDXGIAdapter1 {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return answer(this, iid,
                  {__uuidof(IUnknown), __uuidof(IDXGIObject), __uuidof(IDXGIAdapter), __uuidof(IDXGIAdapter1)}, out);
  }
  TALVORO_DXGI_OBJECT
  HRESULT STDMETHODCALLTYPE EnumOutputs(UINT i, IDXGIOutput** out) override {
    *out = nullptr;
    if (i >= outputs.size()) return DXGI_ERROR_NOT_FOUND;
    return outputs[i].CopyTo(out);
  }
  HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CheckInterfaceSupport(REFGUID, LARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1*) override { return E_NOTIMPL; }
  std::vector<ComPtr<IDXGIOutput>> outputs;

 private:
  ~FakeAdapter() = default;
};

class FakeFactory final : public IDXGIFactory1 {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return answer(this, iid,
                  {__uuidof(IUnknown), __uuidof(IDXGIObject), __uuidof(IDXGIFactory), __uuidof(IDXGIFactory1)}, out);
  }
  TALVORO_DXGI_OBJECT
  HRESULT STDMETHODCALLTYPE EnumAdapters(UINT i, IDXGIAdapter** out) override {
    *out = nullptr;
    if (i >= adapters.size()) return DXGI_ERROR_NOT_FOUND;
    return adapters[i].CopyTo(out);
  }
  HRESULT STDMETHODCALLTYPE MakeWindowAssociation(HWND, UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetWindowAssociation(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateSwapChain(IUnknown*, DXGI_SWAP_CHAIN_DESC*, IDXGISwapChain**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateSoftwareAdapter(HMODULE, IDXGIAdapter**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT i, IDXGIAdapter1** out) override {
    *out = nullptr;
    if (i >= adapters.size()) return DXGI_ERROR_NOT_FOUND;
    return adapters[i].CopyTo(out);
  }
  WINBOOL STDMETHODCALLTYPE IsCurrent() override { return TRUE; }
  std::vector<ComPtr<IDXGIAdapter1>> adapters;

 private:
  ~FakeFactory() = default;
};

// A w x h BGRA desktop whose pixel (x, y) is blue x, green y, red 7.
ComPtr<ID3D11Texture2D> numbered_desktop(ID3D11Device* device, UINT w, UINT h) {
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4);
  for (UINT y = 0; y < h; ++y) {
    for (UINT x = 0; x < w; ++x) {
      std::uint8_t* p = &pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  }
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = w;
  desc.Height = h;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  D3D11_SUBRESOURCE_DATA data{pixels.data(), w * 4, 0};
  ComPtr<ID3D11Texture2D> texture;
  if (FAILED(device->CreateTexture2D(&desc, &data, &texture))) return nullptr;
  return texture;
}

// The desktop pixel (x, y) that the picture shows at its top-left and top-right corners.
struct Corner {
  int x, y;
};
bool corner_is(const talvoro::SourceImage& image, std::uint32_t px, std::uint32_t py, Corner want) {
  const std::uint8_t* p = image.data + std::size_t{py} * image.pitch + std::size_t{px} * 4;
  return p[0] == want.x && p[1] == want.y && p[2] == 7;
}

// Waits pass by pass (as the engine does) for a new picture; false after `passes`.
bool picture_within(talvoro::MonitorDuplication& duplication, int passes, std::string& error) {
  for (int i = 0; i < passes; ++i) {
    auto changed = duplication.wait_change(5ms);
    if (!changed) {
      error = changed.error();
      return false;
    }
    if (changed.value()) return true;
  }
  error = "no picture";
  return false;
}

void secure_desktop_and_rotation() {
  auto d3d = talvoro::win32::create_d3d_device();
  if (!d3d) {
    std::printf("SKIP duplication (no Direct3D device: %s)\n", d3d.error().c_str());
    return;
  }
  constexpr UINT w = 5, h = 3;  // odd, so a wrong turn cannot pass for a right one
  struct Case {
    const char* name;
    HRESULT refusal;
    DXGI_MODE_ROTATION rotation;  // of the output when access returns
    std::uint32_t width, height;
    Corner top_left, top_right;
  };
  const Case cases[] = {
      {"secure desktop (DXGI access denied), not rotated",
       DXGI_ERROR_ACCESS_DENIED,
       DXGI_MODE_ROTATION_IDENTITY,
       w,
       h,
       {0, 0},
       {w - 1, 0}},
      {"UAC prompt (E_ACCESSDENIED), turned 90", E_ACCESSDENIED, DXGI_MODE_ROTATION_ROTATE90, h, w, {0, h - 1}, {0, 0}},
      {"unsupported for now, turned 180",
       DXGI_ERROR_UNSUPPORTED,
       DXGI_MODE_ROTATION_ROTATE180,
       w,
       h,
       {w - 1, h - 1},
       {0, h - 1}},
      {"session disconnected, turned 270",
       DXGI_ERROR_SESSION_DISCONNECTED,
       DXGI_MODE_ROTATION_ROTATE270,
       h,
       w,
       {w - 1, 0},
       {w - 1, h - 1}},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    FakeOutput output;
    output.texture = numbered_desktop(d3d->device.Get(), w, h);
    output.width = w;
    output.height = h;
    if (!output.texture) {
      std::printf("SKIP duplication (no texture)\n");
      return;
    }
    auto opened = talvoro::win32::make_desktop_duplication(d3d.value(), duplicate_of(output), L"\\\\.\\DISPLAY1");
    check(opened.ok(), name + ": opened");
    if (!opened) continue;
    auto& duplication = *opened.value();
    std::string error;
    check(picture_within(duplication, 3, error), name + ": first picture (" + error + ")");
    check(duplication.read().has_value(), name + ": first picture read");

    // The switch to the secure desktop: the duplication is lost, and a new one is
    // refused for a while.
    ++output.desktop;
    output.refusals = 4;
    output.refusal = c.refusal;
    output.rotation = c.rotation;
    for (int pass = 0; pass < 4; ++pass) {
      auto changed = duplication.wait_change(5ms);
      check(changed.ok(), name + ": pass " + std::to_string(pass) + " while refused goes on (" +
                              (changed.ok() ? std::string("ok") : changed.error()) + ")");
      if (!changed) break;
      check(!changed.value(), name + ": no picture while refused");
    }
    // Access is back: pictures again, turned upright.
    check(picture_within(duplication, 4, error), name + ": a picture once access is back (" + error + ")");
    const auto image = duplication.read();
    check(image.has_value(), name + ": read once access is back");
    if (!image) continue;
    check(image->width == c.width && image->height == c.height,
          name + ": size " + std::to_string(image->width) + "x" + std::to_string(image->height));
    if (image->width == c.width && image->height == c.height) {
      check(corner_is(*image, 0, 0, c.top_left), name + ": top-left corner");
      check(corner_is(*image, c.width - 1, 0, c.top_right), name + ": top-right corner");
    }
  }

  // A refusal that is not "not now" still ends the engine.
  FakeOutput broken;
  broken.texture = numbered_desktop(d3d->device.Get(), w, h);
  auto opened = talvoro::win32::make_desktop_duplication(d3d.value(), duplicate_of(broken), L"\\\\.\\DISPLAY1");
  if (opened) {
    std::string error;
    check(picture_within(*opened.value(), 3, error), "broken: first picture");
    check(opened.value()->read().has_value(), "broken: first picture read");
    ++broken.desktop;
    broken.refusals = 1;
    broken.refusal = E_OUTOFMEMORY;
    check(!opened.value()->wait_change(5ms).ok(), "a lasting failure of the re-creation ends the engine");
  }
}

// A 4 x 4 pointer shape of each kind, and what its pixels must look like once drawn:
// a colour (blue, green, red) or -1 where the desktop shows through.
struct PointerCase {
  const char* name;
  DXGI_OUTDUPL_POINTER_SHAPE_TYPE type;
  std::vector<std::uint8_t> bytes;
  UINT pitch, height;
  struct Spot {
    int x, y;
    int b, g, r;  // r < 0: the desktop
  };
  std::vector<Spot> spots;
};

std::vector<std::uint8_t> bgra_rows(std::initializer_list<std::uint32_t> first_row, std::uint32_t rest) {
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint32_t p) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(p >> (8 * i)));
  };
  for (std::uint32_t p : first_row) put(p);
  for (int i = 0; i < 12; ++i) put(rest);
  return out;
}

std::vector<PointerCase> pointer_cases() {
  return {
      // Straight alpha: opaque red, half-transparent green, clear, opaque blue; then blue rows.
      {"colour",
       DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR,
       bgra_rows({0xFFFF0000, 0x8000FF00, 0x00000000, 0xFF0000FF}, 0xFF0000FF),
       16,
       4,
       {{0, 0, 0, 0, 255}, {2, 0, 0, 0, -1}, {3, 0, 255, 0, 0}, {1, 2, 255, 0, 0}}},
      // AND over XOR: black, white, clear, inverting; then clear rows. The inverting
      // pixel is drawn black with white clear neighbours.
      {"monochrome",
       DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME,
       {0x30, 0xF0, 0xF0, 0xF0, 0x50, 0x00, 0x00, 0x00},
       1,
       8,
       {{0, 0, 0, 0, 0}, {1, 0, 255, 255, 255}, {3, 0, 0, 0, 0}, {3, 1, 255, 255, 255}, {0, 2, 0, 0, -1}}},
      // Alpha as the mask: 0 replaces, 0xFF XORs (with black: unchanged; else inverting).
      {"masked colour",
       DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR,
       bgra_rows({0x00FF0000, 0xFF000000, 0xFFFFFFFF, 0x0000FF00}, 0xFF000000),
       16,
       4,
       {{0, 0, 0, 0, 255}, {3, 0, 0, 255, 0}, {2, 0, 0, 0, 0}, {2, 1, 255, 255, 255}, {0, 2, 0, 0, -1}}},
  };
}

bool spots_hold(const talvoro::SourceImage& image, const PointerCase& c, POINT at, std::string& wrong) {
  for (const auto& spot : c.spots) {
    const std::uint32_t x = static_cast<std::uint32_t>(at.x + spot.x), y = static_cast<std::uint32_t>(at.y + spot.y);
    const std::uint8_t* p = image.data + std::size_t{y} * image.pitch + std::size_t{x} * 4;
    const bool ok = spot.r < 0 ? p[2] == 7 : (p[0] == spot.b && p[1] == spot.g && p[2] == spot.r);
    if (!ok) {
      wrong = "(" + std::to_string(spot.x) + "," + std::to_string(spot.y) + ") is " + std::to_string(p[0]) + "/" +
              std::to_string(p[1]) + "/" + std::to_string(p[2]);
      return false;
    }
  }
  return true;
}

// No pointer pixel anywhere: every pixel is the numbered desktop's (red 7).
bool desktop_only(const talvoro::SourceImage& image) {
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (image.data[std::size_t{y} * image.pitch + std::size_t{x} * 4 + 2] != 7) return false;
    }
  }
  return true;
}

void pointer_in_the_picture() {
  auto d3d = talvoro::win32::create_d3d_device();
  if (!d3d) {
    std::printf("SKIP pointer (no Direct3D device: %s)\n", d3d.error().c_str());
    return;
  }
  constexpr UINT w = 16, h = 12;
  const POINT first{2, 3}, moved{7, 6};
  for (const PointerCase& c : pointer_cases()) {
    for (const DXGI_MODE_ROTATION rotation : {DXGI_MODE_ROTATION_IDENTITY, DXGI_MODE_ROTATION_ROTATE90}) {
      const bool turned = rotation == DXGI_MODE_ROTATION_ROTATE90;
      const std::string name = std::string("pointer ") + c.name + (turned ? ", turned 90" : "");
      FakeOutput output;
      // The panel's image: a turned output hands it out on its side.
      output.texture = numbered_desktop(d3d->device.Get(), turned ? h : w, turned ? w : h);
      output.width = turned ? h : w;
      output.height = turned ? w : h;
      output.rotation = rotation;
      output.pointer.visible = true;
      output.pointer.position = first;
      output.pointer.bytes = c.bytes;
      output.pointer.shape = DXGI_OUTDUPL_POINTER_SHAPE_INFO{static_cast<UINT>(c.type), 4, c.height, c.pitch, {1, 1}};
      auto opened = talvoro::win32::make_desktop_duplication(d3d.value(), duplicate_of(output), L"\\\\.\\DISPLAY1");
      check(opened.ok(), name + ": opened");
      if (!opened) continue;
      auto& duplication = *opened.value();
      std::string error, wrong;
      bool ok = picture_within(duplication, 3, error);
      check(ok, name + ": first picture (" + error + ")");
      auto image = duplication.read();
      check(image.has_value(), name + ": first picture read");
      if (!image) continue;
      check(image->width == w && image->height == h, name + ": upright size");
      if (image->width != w || image->height != h) continue;
      ok = spots_hold(*image, c, first, wrong);
      check(ok, name + ": drawn where the system says: " + wrong);

      // Only the pointer moves: that is a new picture, with the pointer at its new place.
      output.pointer.position = moved;
      ++output.pointer.moves;
      ok = picture_within(duplication, 3, error);
      check(ok, name + ": a move alone gives a picture (" + error + ")");
      image = duplication.read();
      if (!image) continue;
      ok = spots_hold(*image, c, moved, wrong);
      check(ok, name + ": drawn at the new place: " + wrong);
      const std::uint8_t* old_place = image->data + std::size_t(first.y) * image->pitch + std::size_t(first.x) * 4;
      check(old_place[2] == 7, name + ": gone from the old place");
      check(output.pointer.shape_reads == 1,
            name + ": the shape is read once, not at each frame (" + std::to_string(output.pointer.shape_reads) + ")");
    }
  }

  // A hidden pointer is not drawn, shape or not.
  const PointerCase c = pointer_cases().front();
  FakeOutput output;
  output.texture = numbered_desktop(d3d->device.Get(), w, h);
  output.width = w;
  output.height = h;
  output.pointer.visible = false;
  output.pointer.bytes = c.bytes;
  output.pointer.shape = DXGI_OUTDUPL_POINTER_SHAPE_INFO{static_cast<UINT>(c.type), 4, c.height, c.pitch, {1, 1}};
  auto opened = talvoro::win32::make_desktop_duplication(d3d.value(), duplicate_of(output), L"\\\\.\\DISPLAY1");
  if (opened) {
    std::string error;
    check(picture_within(*opened.value(), 3, error), "hidden pointer: first picture (" + error + ")");
    const auto image = opened.value()->read();
    check(image && desktop_only(*image), "hidden pointer: not drawn");
  }
}

// A laptop's two GPUs: the built-in panel on adapter 0, the external monitor on adapter
// 1. Sharing the external one needs its output found on adapter 1 and a device made there.
void monitor_on_the_second_adapter() {
  auto probe = talvoro::win32::create_d3d_device();
  if (!probe) {
    std::printf("SKIP adapters (no Direct3D device: %s)\n", probe.error().c_str());
    return;
  }
  FakeOutput panel, external;
  for (FakeOutput* o : {&panel, &external}) {
    o->texture = numbered_desktop(probe->device.Get(), 5, 3);
    o->width = 5;
    o->height = 3;
  }
  const auto panel_monitor = reinterpret_cast<HMONITOR>(0x10001);
  const auto external_monitor = reinterpret_cast<HMONITOR>(0x10002);
  ComPtr<FakeFactory> factory;
  factory.Attach(new FakeFactory());
  for (int a = 0; a < 2; ++a) {
    ComPtr<FakeAdapter> adapter;
    adapter.Attach(new FakeAdapter());
    ComPtr<IDXGIOutput> output;
    output.Attach(a == 0 ? new FakeDxgiOutput(adapter.Get(), panel_monitor, L"\\\\.\\DISPLAY1", panel)
                         : new FakeDxgiOutput(adapter.Get(), external_monitor, L"\\\\.\\DISPLAY2", external));
    adapter->outputs.push_back(output);
    factory->adapters.emplace_back(adapter.Get());
  }
  // Devices are real (Wine has one adapter); each remembers the adapter it was asked for.
  talvoro::win32::CreateDeviceFn create = [](IDXGIAdapter* adapter) -> talvoro::Result<talvoro::win32::D3dDevice> {
    auto d3d = talvoro::win32::create_d3d_device();
    if (!d3d) return d3d;
    d3d->device->SetPrivateData(made_on_adapter, sizeof adapter, &adapter);
    return d3d;
  };
  talvoro::MonitorFacts monitor;
  monitor.handle = reinterpret_cast<std::uint64_t>(external_monitor);
  monitor.device_name = "\\\\.\\DISPLAY2";
  auto opened = talvoro::win32::open_desktop_duplication(factory.Get(), monitor, create);
  check(opened.ok(), "monitor on adapter 1: opened (" + (opened.ok() ? std::string("ok") : opened.error()) + ")");
  if (opened) {
    std::string error;
    const bool ok = picture_within(*opened.value(), 3, error);
    check(ok, "monitor on adapter 1: a picture (" + error + ")");
    check(external.duplications == 1 && panel.duplications == 0, "monitor on adapter 1: its own output duplicated");
  }
  monitor.handle = 0x10003;
  auto missing = talvoro::win32::open_desktop_duplication(factory.Get(), monitor, create);
  check(!missing.ok() && missing.error() == "Failed to find DXGI output for the specified monitor",
        "a monitor on no adapter: the known text");
}

// "Unsupported" is "not now" only until the next desktop switch or display change
// (after it has settled) or for a bounded time; beyond that the share fails with the
// system's text. While the secure desktop shows it is never counted.
void unsupported_for_good() {
  auto d3d = talvoro::win32::create_d3d_device();
  if (!d3d) {
    std::printf("SKIP unsupported (no Direct3D device: %s)\n", d3d.error().c_str());
    return;
  }
  const talvoro::win32::RefusalLimits limits{std::chrono::milliseconds(300), std::chrono::milliseconds(100),
                                             std::chrono::milliseconds(2000)};
  struct Case {
    const char* name;
    int secure_passes;   // the secure desktop shows for this many passes first
    int change_after;    // the display settings change after this many passes (-1: never)
    int refused_passes;  // then "unsupported" for this many more (-1: for good)
    bool fails;
  };
  const Case cases[] = {
      {"unsupported with no change, for good", 0, -1, -1, true},
      {"unsupported past a display change", 0, 3, -1, true},
      {"unsupported for a moment", 0, -1, 5, false},
      // Longer than the limit, but all of it on the secure desktop.
      {"unsupported on the secure desktop", 150, -1, 5, false},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    FakeOutput output;
    output.texture = numbered_desktop(d3d->device.Get(), 5, 3);
    output.width = 5;
    output.height = 3;
    talvoro::win32::DisplayState state;
    talvoro::win32::DisplayStateFn display = [&state] { return state; };
    auto opened = talvoro::win32::make_desktop_duplication(d3d.value(), duplicate_of(output), L"\\\\.\\DISPLAY1",
                                                           display, limits);
    if (!opened) {
      check(false, name + ": opened");
      continue;
    }
    auto& duplication = *opened.value();
    std::string error;
    bool ok = picture_within(duplication, 3, error);
    check(ok, name + ": first picture");
    check(duplication.read().has_value(), name + ": first picture read");
    ++output.desktop;
    output.refusal = DXGI_ERROR_UNSUPPORTED;
    const int refused = c.refused_passes < 0 ? 1000000 : c.secure_passes + c.refused_passes;
    output.refusals = refused;
    state.secure_desktop = c.secure_passes > 0;
    std::optional<std::string> failure;
    bool picture = false;
    for (int pass = 0; pass < 400 && !failure && !picture; ++pass) {
      if (pass == c.secure_passes) state.secure_desktop = false;
      if (pass == c.change_after) state.settings = L"1920x1080@60";
      auto changed = duplication.wait_change(5ms);
      if (!changed)
        failure = changed.error();
      else
        picture = changed.value();
    }
    if (c.fails) {
      check(failure.has_value(), name + ": the share fails instead of staying blank");
      check(failure && failure->find("887A0004") != std::string::npos,
            name + ": with the system's text (" + failure.value_or("none") + ")");
    } else {
      check(!failure, name + ": goes on (" + failure.value_or("ok") + ")");
      check(picture, name + ": a picture once the refusals end");
    }
  }
}

// Sharing the same monitor again at once: the ending share's engine still holds the
// output's duplication for a moment, and a new one is refused until it lets go.
void quick_reshare() {
  auto first_device = talvoro::win32::create_d3d_device();
  auto second_device = talvoro::win32::create_d3d_device();
  if (!first_device || !second_device) {
    std::printf("SKIP re-share (no Direct3D device)\n");
    return;
  }
  FakeOutput output;
  output.texture = numbered_desktop(first_device->device.Get(), 5, 3);
  output.width = 5;
  output.height = 3;
  auto first = talvoro::win32::make_desktop_duplication(first_device.value(), duplicate_of(output), L"\\\\.\\DISPLAY1");
  check(first.ok(), "re-share: the first share opened");
  if (!first) return;
  std::string error;
  check(picture_within(*first.value(), 3, error), "re-share: the first share's picture");
  std::thread ending([&] {
    Sleep(300);
    first.value().reset();
  });
  auto second =
      talvoro::win32::make_desktop_duplication(second_device.value(), duplicate_of(output), L"\\\\.\\DISPLAY1");
  ending.join();
  check(second.ok(), "re-share: the second share opened once the first let go (" +
                         (second.ok() ? std::string("ok") : second.error()) + ")");
  if (second) {
    const bool ok = picture_within(*second.value(), 3, error);
    check(ok, "re-share: the second share's picture");
  }
}

// The capture thread's second loop ends on the queue's own message, not on a stray
// WM_QUIT that a late stop or close sent meanwhile.
void stray_quit() {
  std::atomic<int> order{0};
  std::atomic<DWORD> thread_id{0};
  int quit_seen_at = -1, ended_at = -1;
  std::thread thread([&] {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from here
    thread_id.store(GetCurrentThreadId());
    order.store(1);
    const bool ok = talvoro::win32::run_messages_until(talvoro::win32::queue_shut_down);
    ended_at = order.fetch_add(1);
    check(ok, "the loop ran");
    (void)quit_seen_at;
  });
  while (order.load() == 0) Sleep(1);
  const DWORD id = thread_id.load();
  PostThreadMessageW(id, WM_QUIT, 0, 0);  // the stray one
  Sleep(100);
  quit_seen_at = order.fetch_add(1);
  PostThreadMessageW(id, talvoro::win32::queue_shut_down, 0, 0);
  thread.join();
  check(ended_at > quit_seen_at, "a stray WM_QUIT did not end the wait for the queue's shutdown");
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  secure_desktop_and_rotation();
  pointer_in_the_picture();
  monitor_on_the_second_adapter();
  unsupported_for_good();
  quick_reshare();
  stray_quit();
  return talvoro::win_check::finish("duplication_check");
}
