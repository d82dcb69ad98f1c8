#pragma once
// A COM object of one interface that the system may call from any thread: it answers
// for the agile marker and counts its references atomically.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <unknwn.h>

#include <atomic>

namespace talvoro::win32 {

// IAgileObject: a handler that may be called on any thread says so.
inline constexpr GUID iid_agile_object{0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

template <class Interface>
class AgileObject : public Interface {
 public:
  explicit AgileObject(const GUID& iid) : iid_(iid) {}
  virtual ~AgileObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualGUID(iid, iid_) || IsEqualGUID(iid, __uuidof(IUnknown)) || IsEqualGUID(iid, iid_agile_object)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  GUID iid_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace talvoro::win32
