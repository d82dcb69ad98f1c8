#include "capture/win32/winrt_runtime.h"

#include <wrl/client.h>

#include <cstdio>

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

}  // namespace talvoro::win32
