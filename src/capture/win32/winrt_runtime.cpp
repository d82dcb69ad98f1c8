#include "capture/win32/winrt_runtime.h"

#include <wrl/client.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "capture/win32/agile_object.h"
#include "capture/win32/winrt_capture.h"

namespace talvoro::win32 {
namespace {

using Microsoft::WRL::ComPtr;

template <class Fn>
Fn load(const wchar_t* module, const char* name) {
  HMODULE handle = GetModuleHandleW(module);
  if (!handle) handle = LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!handle) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}

struct Combase {
  using RoInitializeFn = HRESULT(WINAPI*)(int);
  using RoUninitializeFn = void(WINAPI*)();
  using RoGetActivationFactoryFn = HRESULT(WINAPI*)(HSTRING, REFIID, void**);
  using WindowsCreateStringFn = HRESULT(WINAPI*)(PCNZWCH, UINT32, HSTRING*);
  using WindowsDeleteStringFn = HRESULT(WINAPI*)(HSTRING);
  using CoIncrementMTAUsageFn = HRESULT(WINAPI*)(void**);

  RoInitializeFn ro_initialize = load<RoInitializeFn>(L"combase.dll", "RoInitialize");
  RoUninitializeFn ro_uninitialize = load<RoUninitializeFn>(L"combase.dll", "RoUninitialize");
  RoGetActivationFactoryFn get_activation_factory =
      load<RoGetActivationFactoryFn>(L"combase.dll", "RoGetActivationFactory");
  WindowsCreateStringFn create_string = load<WindowsCreateStringFn>(L"combase.dll", "WindowsCreateString");
  WindowsDeleteStringFn delete_string = load<WindowsDeleteStringFn>(L"combase.dll", "WindowsDeleteString");
  CoIncrementMTAUsageFn increment_mta_usage = load<CoIncrementMTAUsageFn>(L"ole32.dll", "CoIncrementMTAUsage");
};

const Combase& combase() {
  static const Combase functions;
  return functions;
}

constexpr int ro_init_multithreaded = 1;

}  // namespace

std::string hresult_text(HRESULT hr) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    while (n && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) --n;
    const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  if (buf) LocalFree(buf);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return text.empty() ? std::string("HRESULT ") + code : text + " (" + code + ")";
}

HString::HString(std::wstring_view text) {
  if (auto create = combase().create_string) {
    if (FAILED(create(text.data(), static_cast<UINT32>(text.size()), &value_))) value_ = nullptr;
  }
}

HString::~HString() {
  if (value_) combase().delete_string(value_);
}

WinrtApartment::WinrtApartment() {
  auto init = combase().ro_initialize;
  if (!init || !combase().ro_uninitialize) return;
  const HRESULT hr = init(ro_init_multithreaded);
  initialised_ = SUCCEEDED(hr);
  // A thread that is already single-threaded keeps its apartment and can still ask.
  ok_ = initialised_ || hr == RPC_E_CHANGED_MODE;
}

WinrtApartment::~WinrtApartment() {
  if (initialised_) combase().ro_uninitialize();
}

bool hold_mta_usage() {
  static const bool held = [] {
    auto increment = combase().increment_mta_usage;
    void* cookie = nullptr;  // kept for the life of the process, never decremented
    return increment && SUCCEEDED(increment(&cookie));
  }();
  return held;
}

HRESULT activation_factory(std::wstring_view class_name, REFIID iid, void** factory) {
  *factory = nullptr;
  auto get = combase().get_activation_factory;
  if (!get) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  HString name(class_name);
  if (!name) return E_OUTOFMEMORY;
  return get(name.get(), iid, factory);
}

HRESULT create_dispatcher_queue_controller_for_this_thread(IInspectable** controller) {
  using CreateFn = HRESULT(WINAPI*)(winrt::DispatcherQueueOptions, IInspectable**);
  static const auto create = load<CreateFn>(L"CoreMessaging.dll", "CreateDispatcherQueueController");
  *controller = nullptr;
  if (!create) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  const winrt::DispatcherQueueOptions options{sizeof(winrt::DispatcherQueueOptions), winrt::dqtype_thread_current,
                                              winrt::dqtat_com_none};
  return create(options, controller);
}

HRESULT create_direct3d11_device_from_dxgi(IUnknown* dxgi_device, IInspectable** device) {
  // A static import of this function aborts under Wine when called.
  using CreateFn = HRESULT(WINAPI*)(IUnknown*, IInspectable**);
  static const auto create = load<CreateFn>(L"d3d11.dll", "CreateDirect3D11DeviceFromDXGIDevice");
  *device = nullptr;
  if (!create) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  return create(dxgi_device, device);
}

namespace {

ComPtr<winrt::IApiInformationStatics> api_information() {
  ComPtr<winrt::IApiInformationStatics> statics;
  if (FAILED(activation_factory(L"Windows.Foundation.Metadata.ApiInformation", winrt::iid_api_information_statics,
                                reinterpret_cast<void**>(statics.GetAddressOf())))) {
    return nullptr;
  }
  return statics;
}

}  // namespace

std::optional<bool> is_property_present(std::wstring_view type_name, std::wstring_view property_name) {
  auto statics = api_information();
  HString type(type_name);
  HString property(property_name);
  winrt::boolean_t present = 0;
  if (!statics || !type || !property || FAILED(statics->IsPropertyPresent(type.get(), property.get(), &present))) {
    return std::nullopt;
  }
  return present != 0;
}

std::optional<bool> is_api_contract_present(std::wstring_view contract_name, unsigned short major) {
  auto statics = api_information();
  HString contract(contract_name);
  winrt::boolean_t present = 0;
  if (!statics || !contract || FAILED(statics->IsApiContractPresentByMajor(contract.get(), major, &present))) {
    return std::nullopt;
  }
  return present != 0;
}

std::optional<bool> graphics_capture_session_is_supported() {
  ComPtr<winrt::IGraphicsCaptureSessionStatics> statics;
  winrt::boolean_t supported = 0;
  if (FAILED(activation_factory(capture_session_class, winrt::iid_graphics_capture_session_statics,
                                reinterpret_cast<void**>(statics.GetAddressOf()))) ||
      FAILED(statics->IsSupported(&supported))) {
    return std::nullopt;
  }
  return supported != 0;
}

bool capture_property_supported(std::wstring_view property_name) {
  // Asked in this order, stopping at the first answer that is not a plain yes.
  if (is_property_present(capture_session_class, property_name) != true) return false;
  if (is_api_contract_present(L"Windows.Foundation.UniversalApiContract", 8) != true) return false;
  return graphics_capture_session_is_supported() == true;
}

HRESULT graphics_capture_access(winrt::IGraphicsCaptureAccessStatics** access) {
  return activation_factory(L"Windows.Graphics.Capture.GraphicsCaptureAccess",
                            winrt::iid_graphics_capture_access_statics, reinterpret_cast<void**>(access));
}

namespace {

// The completion of one access request, shared with its handler: the system may
// complete it on any thread, and late, after the waiter gave up.
struct AccessCompletion {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<winrt::AsyncStatus> status{winrt::AsyncStatus::Started};
  ~AccessCompletion() {
    if (event) CloseHandle(event);
  }
};

class AccessCompleted final : public AgileObject<winrt::IAccessStatusCompletedHandler> {
 public:
  explicit AccessCompleted(std::shared_ptr<AccessCompletion> completion)
      : AgileObject(winrt::iid_access_status_completed_handler), completion_(std::move(completion)) {}

  HRESULT STDMETHODCALLTYPE Invoke(winrt::IAsyncOperationAccessStatus*, winrt::AsyncStatus status) override {
    completion_->status.store(status);
    SetEvent(completion_->event);
    return S_OK;
  }

 private:
  std::shared_ptr<AccessCompletion> completion_;
};

enum class Waited { Signalled, TimedOut, Quit };

// Waits for `event` up to `wait_ms`, dispatching the thread's messages meanwhile.
Waited wait_dispatching(HANDLE event, DWORD wait_ms) {
  const ULONGLONG end = GetTickCount64() + wait_ms;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now >= end ? 0 : static_cast<DWORD>(end - now);
    const DWORD woke = MsgWaitForMultipleObjectsEx(1, &event, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_OBJECT_0) return Waited::Signalled;
    if (woke != WAIT_OBJECT_0 + 1) return Waited::TimedOut;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // The thread's own loop ends on it later.
        PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, msg.wParam, msg.lParam);
        return Waited::Quit;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

const char* access_status_name(winrt::AppCapabilityAccessStatus status) {
  switch (status) {
    case winrt::AppCapabilityAccessStatus::DeniedBySystem:
      return "DeniedBySystem";
    case winrt::AppCapabilityAccessStatus::NotDeclaredByApp:
      return "NotDeclaredByApp";
    case winrt::AppCapabilityAccessStatus::DeniedByUser:
      return "DeniedByUser";
    case winrt::AppCapabilityAccessStatus::UserPromptRequired:
      return "UserPromptRequired";
    case winrt::AppCapabilityAccessStatus::Allowed:
      return "Allowed";
  }
  return "?";
}

// The answer to a borderless request: S_OK when allowed, S_FALSE with `why` when not.
HRESULT request_borderless(winrt::IGraphicsCaptureAccessStatics* access, std::string& why, DWORD wait_ms) {
  auto completion = std::make_shared<AccessCompletion>();
  if (!completion->event) {
    why = "sem evento para esperar a resposta: " + hresult_text(HRESULT_FROM_WIN32(GetLastError()));
    return S_FALSE;
  }
  ComPtr<winrt::IAsyncOperationAccessStatus> operation;
  HRESULT hr = access->RequestAccessAsync(winrt::GraphicsCaptureAccessKind::Borderless, &operation);
  if (SUCCEEDED(hr) && !operation) hr = E_POINTER;
  if (FAILED(hr)) {
    why = "pedido de acesso sem borda falhou: " + hresult_text(hr);
    return S_FALSE;
  }
  ComPtr<winrt::IAccessStatusCompletedHandler> handler;
  handler.Attach(new AccessCompleted(completion));
  // An operation already complete calls the handler at once, from this call.
  if (hr = operation->put_Completed(handler.Get()); FAILED(hr)) {
    why = "pedido de acesso sem borda sem resposta: " + hresult_text(hr);
    return S_FALSE;
  }
  switch (wait_dispatching(completion->event, wait_ms)) {
    case Waited::Signalled:
      break;
    case Waited::Quit:
      return E_ABORT;
    case Waited::TimedOut:
      why = "pedido de acesso sem borda sem resposta a tempo";
      return S_FALSE;
  }
  if (completion->status.load() != winrt::AsyncStatus::Completed) {
    why = "pedido de acesso sem borda terminou sem resposta";
    return S_FALSE;
  }
  winrt::AppCapabilityAccessStatus answer = winrt::AppCapabilityAccessStatus::DeniedBySystem;
  if (hr = operation->GetResults(&answer); FAILED(hr)) {
    why = "resposta ao acesso sem borda ilegivel: " + hresult_text(hr);
    return S_FALSE;
  }
  if (answer != winrt::AppCapabilityAccessStatus::Allowed) {
    why = std::string("acesso sem borda negado (") + access_status_name(answer) + ")";
    return S_FALSE;
  }
  return S_OK;
}

}  // namespace

HRESULT switch_capture_border_off(winrt::IGraphicsCaptureAccessStatics* access,
                                  winrt::IGraphicsCaptureSession3* session, std::string& why, DWORD wait_ms) {
  if (access) {
    const HRESULT allowed = request_borderless(access, why, wait_ms);
    if (allowed != S_OK) return allowed;
  }
  return session->put_IsBorderRequired(0);
}

}  // namespace talvoro::win32
