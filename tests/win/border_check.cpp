// The capture border against fakes of the system that hold its documented rules: where
// GraphicsCaptureAccess exists, IsBorderRequired = false is accepted but ignored unless
// borderless access was granted first; a request answers through an IAsyncOperation
// that completes later on another thread (or at once, calling the handler from
// put_Completed), whose results may not be read before it completes and which takes
// one handler only. Also the ids of the generic instances, derived here from their
// signatures the way the Windows Runtime does and checked against a published pair.
//
// Usage: border_check.exe     prints PASS when every case holds
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <wrl/client.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "capture/win32/winrt_capture.h"
#include "capture/win32/winrt_runtime.h"
#include "check.h"
#include "server/sha1.h"

namespace {

using Microsoft::WRL::ComPtr;
using talvoro::win_check::check;
namespace wrt = talvoro::win32::winrt;

constexpr HRESULT e_illegal_method_call = static_cast<HRESULT>(0x8000000E);
constexpr HRESULT e_illegal_delegate_assignment = static_cast<HRESULT>(0x80000018);

// The id of a parameterized type's instance: a name-based (SHA-1, version 5) UUID of
// the signature in the namespace 11f47ad5-7b73-42c0-abae-878b1e16adee.
GUID instance_iid(std::string_view signature) {
  constexpr std::array<std::uint8_t, 16> ns{0x11, 0xf4, 0x7a, 0xd5, 0x7b, 0x73, 0x42, 0xc0,
                                            0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee};
  std::string data(ns.begin(), ns.end());
  data += signature;
  const auto hash = talvoro::sha1(data);
  GUID id{};
  id.Data1 = std::uint32_t{hash[0]} << 24 | std::uint32_t{hash[1]} << 16 | std::uint32_t{hash[2]} << 8 | hash[3];
  id.Data2 = static_cast<std::uint16_t>(hash[4] << 8 | hash[5]);
  id.Data3 = static_cast<std::uint16_t>(((hash[6] & 0x0F) | 0x50) << 8 | hash[7]);
  id.Data4[0] = static_cast<std::uint8_t>((hash[8] & 0x3F) | 0x80);
  for (int i = 1; i < 8; ++i) id.Data4[i] = hash[static_cast<std::size_t>(8 + i)];
  return id;
}

std::string text(const GUID& id) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
                id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return buf;
}

void derived_ids_hold() {
  constexpr std::string_view async_operation = "{9fc2b0bb-e446-44e2-aa61-9cab8f636af2}";
  constexpr std::string_view completed_handler = "{fcdcf02c-e5d8-4478-915a-4d90b74b83a5}";
  constexpr std::string_view typed_event_handler = "{9de1c534-6ae1-11e0-84e1-18a905bcc53f}";
  constexpr std::string_view access_status =
      "enum(Windows.Security.Authorization.AppCapabilityAccess.AppCapabilityAccessStatus;i4)";
  constexpr GUID async_operation_of_bool{0xCDB5EFB3, 0x5788, 0x509D, {0x9B, 0xE1, 0x71, 0xCC, 0xB8, 0xA3, 0x36, 0x2A}};
  struct Case {
    const char* name;
    std::string signature;
    GUID want;
  };
  const Case cases[] = {
      // Published: the derivation itself.
      {"IAsyncOperation<Boolean>", "pinterface(" + std::string(async_operation) + ";b1)", async_operation_of_bool},
      {"IAsyncOperation<AppCapabilityAccessStatus>",
       "pinterface(" + std::string(async_operation) + ";" + std::string(access_status) + ")",
       wrt::iid_async_operation_access_status},
      {"AsyncOperationCompletedHandler<AppCapabilityAccessStatus>",
       "pinterface(" + std::string(completed_handler) + ";" + std::string(access_status) + ")",
       wrt::iid_access_status_completed_handler},
      {"TypedEventHandler<GraphicsCaptureItem, Object>",
       "pinterface(" + std::string(typed_event_handler) +
           ";rc(Windows.Graphics.Capture.GraphicsCaptureItem;{79c3f95b-31f7-4ec2-a464-632ef5d30760});"
           "cinterface(IInspectable))",
       wrt::iid_item_closed_handler},
      {"TypedEventHandler<Direct3D11CaptureFramePool, Object>",
       "pinterface(" + std::string(typed_event_handler) +
           ";rc(Windows.Graphics.Capture.Direct3D11CaptureFramePool;{24eb6d22-1975-422e-82e7-780dbd8ddf24});"
           "cinterface(IInspectable))",
       wrt::iid_frame_arrived_handler},
  };
  for (const Case& c : cases) {
    const GUID got = instance_iid(c.signature);
    check(IsEqualGUID(got, c.want), std::string(c.name) + ": derived " + text(got) + ", declared " + text(c.want));
  }
}

// IInspectable's own methods, unused by the engine.
template <class Interface>
class Inspectable : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }
};

// Reference counting and one interface besides IUnknown and IInspectable.
template <class Interface>
class Object : public Interface {
 public:
  explicit Object(const GUID& iid) : iid_(iid) {}
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == iid_ || iid == __uuidof(IUnknown) || iid == __uuidof(IInspectable)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 private:
  GUID iid_;
  LONG refs_ = 1;
};

// The system's side: whether this program holds borderless access.
struct FakeSystem {
  std::mutex mutex;
  bool access_exists = true;  // false: a Windows before GraphicsCaptureAccess
  bool granted = false;
  int requests = 0;
  wrt::GraphicsCaptureAccessKind kind{-1};
};

class FakeOperation final : public Object<Inspectable<wrt::IAsyncOperationAccessStatus>> {
 public:
  explicit FakeOperation(FakeSystem& system) : Object(wrt::iid_async_operation_access_status), system_(system) {}

  // The system answers: the grant holds from here on, then the handler hears of it.
  void complete(wrt::AsyncStatus status, wrt::AppCapabilityAccessStatus result, HRESULT error = S_OK) {
    ComPtr<wrt::IAccessStatusCompletedHandler> handler;
    {
      std::lock_guard lock(system_.mutex);
      if (status == wrt::AsyncStatus::Completed && result == wrt::AppCapabilityAccessStatus::Allowed) {
        system_.granted = true;
      }
      status_ = status;
      result_ = result;
      error_ = error;
      handler = handler_;
    }
    if (handler) handler->Invoke(this, status);
  }

  HRESULT STDMETHODCALLTYPE put_Completed(wrt::IAccessStatusCompletedHandler* handler) override {
    wrt::AsyncStatus status;
    {
      std::lock_guard lock(system_.mutex);
      if (handler_) return e_illegal_delegate_assignment;
      handler_ = handler;
      status = status_;
    }
    // Already complete: the handler runs at once, on the caller's thread.
    if (status != wrt::AsyncStatus::Started) handler->Invoke(this, status);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Completed(wrt::IAccessStatusCompletedHandler** handler) override {
    std::lock_guard lock(system_.mutex);
    ComPtr<wrt::IAccessStatusCompletedHandler> copy = handler_;
    *handler = copy.Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetResults(wrt::AppCapabilityAccessStatus* result) override {
    std::lock_guard lock(system_.mutex);
    if (status_ == wrt::AsyncStatus::Started) return e_illegal_method_call;
    if (status_ == wrt::AsyncStatus::Error) return error_;
    if (status_ == wrt::AsyncStatus::Canceled) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
    *result = result_;
    return S_OK;
  }

 private:
  FakeSystem& system_;
  ComPtr<wrt::IAccessStatusCompletedHandler> handler_;
  wrt::AsyncStatus status_ = wrt::AsyncStatus::Started;
  wrt::AppCapabilityAccessStatus result_ = wrt::AppCapabilityAccessStatus::DeniedBySystem;
  HRESULT error_ = S_OK;
};

enum class Reply { Later, AtOnce, Never, RequestFails, Error };

class FakeAccess final : public Object<Inspectable<wrt::IGraphicsCaptureAccessStatics>> {
 public:
  FakeAccess(FakeSystem& system, Reply reply, wrt::AppCapabilityAccessStatus answer)
      : Object(wrt::iid_graphics_capture_access_statics), system_(system), reply_(reply), answer_(answer) {}
  ~FakeAccess() override {
    if (answerer_.joinable()) answerer_.join();
  }

  HRESULT STDMETHODCALLTYPE RequestAccessAsync(wrt::GraphicsCaptureAccessKind kind,
                                               wrt::IAsyncOperationAccessStatus** out) override {
    {
      std::lock_guard lock(system_.mutex);
      ++system_.requests;
      system_.kind = kind;
    }
    *out = nullptr;
    if (reply_ == Reply::RequestFails) return E_ACCESSDENIED;
    ComPtr<FakeOperation> operation;
    operation.Attach(new FakeOperation(system_));
    if (kind != wrt::GraphicsCaptureAccessKind::Borderless) {
      operation->complete(wrt::AsyncStatus::Completed, wrt::AppCapabilityAccessStatus::DeniedBySystem);
    } else if (reply_ == Reply::AtOnce) {
      operation->complete(wrt::AsyncStatus::Completed, answer_);
    } else if (reply_ == Reply::Later || reply_ == Reply::Error) {
      answerer_ = std::thread([operation, reply = reply_, answer = answer_] {
        Sleep(30);  // the user reads the prompt
        if (reply == Reply::Error) {
          operation->complete(wrt::AsyncStatus::Error, answer, E_FAIL);
        } else {
          operation->complete(wrt::AsyncStatus::Completed, answer);
        }
      });
    }
    *out = operation.Detach();
    return S_OK;
  }

 private:
  FakeSystem& system_;
  Reply reply_;
  wrt::AppCapabilityAccessStatus answer_;
  std::thread answerer_;
};

class FakeSession final : public Object<Inspectable<wrt::IGraphicsCaptureSession3>> {
 public:
  FakeSession(FakeSystem& system, HRESULT setter)
      : Object(wrt::iid_graphics_capture_session3), system_(system), setter_(setter) {}

  HRESULT STDMETHODCALLTYPE get_IsBorderRequired(wrt::boolean_t* value) override {
    *value = required_;
    return S_OK;
  }
  // Accepted either way; without a grant the system still draws the border.
  HRESULT STDMETHODCALLTYPE put_IsBorderRequired(wrt::boolean_t value) override {
    if (FAILED(setter_)) return setter_;
    std::lock_guard lock(system_.mutex);
    required_ = value;
    shown_ = value || (system_.access_exists && !system_.granted);
    return S_OK;
  }
  bool border_shown() const { return shown_; }

 private:
  FakeSystem& system_;
  HRESULT setter_;
  wrt::boolean_t required_ = 1;
  bool shown_ = true;
};

void border_follows_the_grant() {
  using Status = wrt::AppCapabilityAccessStatus;
  struct Case {
    const char* name;
    bool access_exists;
    Reply reply;
    Status answer;
    HRESULT setter;
    HRESULT want;
    bool shown;
  };
  const Case cases[] = {
      {"a Windows without GraphicsCaptureAccess", false, Reply::Later, Status::Allowed, S_OK, S_OK, false},
      {"allowed, answered later on another thread", true, Reply::Later, Status::Allowed, S_OK, S_OK, false},
      {"allowed, answered at once", true, Reply::AtOnce, Status::Allowed, S_OK, S_OK, false},
      {"denied by the user", true, Reply::Later, Status::DeniedByUser, S_OK, S_FALSE, true},
      {"denied by the system", true, Reply::AtOnce, Status::DeniedBySystem, S_OK, S_FALSE, true},
      {"capability not declared", true, Reply::AtOnce, Status::NotDeclaredByApp, S_OK, S_FALSE, true},
      {"the request fails", true, Reply::RequestFails, Status::Allowed, S_OK, S_FALSE, true},
      {"the request ends in error", true, Reply::Error, Status::Allowed, S_OK, S_FALSE, true},
      {"no answer in time", true, Reply::Never, Status::Allowed, S_OK, S_FALSE, true},
      {"allowed, then the setter fails", true, Reply::Later, Status::Allowed, E_FAIL, E_FAIL, true},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    system.access_exists = c.access_exists;
    ComPtr<FakeAccess> access;
    if (c.access_exists) access.Attach(new FakeAccess(system, c.reply, c.answer));
    ComPtr<FakeSession> session;
    session.Attach(new FakeSession(system, c.setter));
    std::string why;
    const ULONGLONG began = GetTickCount64();
    const HRESULT hr = talvoro::win32::switch_capture_border_off(access.Get(), session.Get(), why, 500);
    const ULONGLONG took = GetTickCount64() - began;
    const std::string name = c.name;
    check(hr == c.want, name + ": result " + talvoro::win32::hresult_text(hr));
    check(session->border_shown() == c.shown, name + (c.shown ? ": the border stays" : ": the border is off"));
    check(hr != S_OK || !session->border_shown(), name + ": said off while the system still draws it");
    check((hr == S_FALSE) == !why.empty(), name + ": a kept border says why (" + why + ")");
    if (c.access_exists) {
      check(system.requests == 1 && system.kind == wrt::GraphicsCaptureAccessKind::Borderless,
            name + ": borderless access asked once");
    }
    check(took < 3000, name + ": waited " + std::to_string(took) + " ms");
  }
}

// A stop (WM_QUIT) while the answer is awaited ends the wait and stays for the thread's loop.
void quit_during_the_wait() {
  FakeSystem system;
  ComPtr<FakeAccess> access;
  access.Attach(new FakeAccess(system, Reply::Never, wrt::AppCapabilityAccessStatus::Allowed));
  ComPtr<FakeSession> session;
  session.Attach(new FakeSession(system, S_OK));
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
  PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 0, 0);
  std::string why;
  const HRESULT hr = talvoro::win32::switch_capture_border_off(access.Get(), session.Get(), why, 5000);
  check(hr == E_ABORT, "quit while waiting: result " + talvoro::win32::hresult_text(hr));
  check(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0,
        "quit while waiting: the WM_QUIT is still queued");
  check(session->border_shown(), "quit while waiting: the border stays");
}

}  // namespace

int main() {
  derived_ids_hold();
  border_follows_the_grant();
  quit_during_the_wait();
  return talvoro::win_check::finish("border_check");
}
