#pragma once
// The Windows Runtime calls the capture engines need, each loaded at run time so the
// program starts on systems (older Windows, Wine) that lack them; a missing function
// reads as a failure of the call, never as a missing import.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <inspectable.h>

#include <optional>
#include <string>
#include <string_view>

namespace talvoro::win32 {

namespace winrt {
struct IGraphicsCaptureAccessStatics;
struct IGraphicsCaptureSession3;
}  // namespace winrt

// The system's text for a failing result code, with the code ("... (0x887A0026)").
std::string hresult_text(HRESULT hr);

// A Windows Runtime string made from a literal; null when it could not be made.
class HString {
 public:
  explicit HString(std::wstring_view text);
  ~HString();
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  HSTRING get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  HSTRING value_ = nullptr;
};

// Joins the multithreaded apartment for the current thread's lifetime of this object
// (RoInitialize); a thread already in an apartment keeps it.
class WinrtApartment {
 public:
  WinrtApartment();
  ~WinrtApartment();
  WinrtApartment(const WinrtApartment&) = delete;
  WinrtApartment& operator=(const WinrtApartment&) = delete;
  // False when the Windows Runtime could not be set up at all.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool initialised_ = false;
};

// Keeps the process's multithreaded apartment alive (CoIncrementMTAUsage); false when
// that failed or is missing.
bool hold_mta_usage();

// RoGetActivationFactory for a runtime class name.
HRESULT activation_factory(std::wstring_view class_name, REFIID iid, void** factory);

// CreateDispatcherQueueController (CoreMessaging) for the current thread, no COM apartment.
HRESULT create_dispatcher_queue_controller_for_this_thread(IInspectable** controller);

// CreateDirect3D11DeviceFromDXGIDevice (d3d11).
HRESULT create_direct3d11_device_from_dxgi(IUnknown* dxgi_device, IInspectable** device);

// ApiInformation questions; nullopt when asking failed.
std::optional<bool> is_property_present(std::wstring_view type_name, std::wstring_view property_name);
std::optional<bool> is_api_contract_present(std::wstring_view contract_name, unsigned short major);
// GraphicsCaptureSession.IsSupported.
std::optional<bool> graphics_capture_session_is_supported();

// What the Graphics Capture API answers in the order the engine asks: the property
// present, the universal contract 8 present, capture supported. Any failure is false.
bool capture_property_supported(std::wstring_view property_name);

// The GraphicsCaptureAccess class's statics. Fails where this Windows has no such class
// (before 10.0.20348): there the border is switched off without asking.
HRESULT graphics_capture_access(winrt::IGraphicsCaptureAccessStatics** access);

// How long a share's start waits for the answer to the borderless request (the system may
// ask the user); without an answer by then the border stays.
inline constexpr DWORD border_access_wait_ms = 30000;

// Switches the capture border off. Where `access` is given, the system ignores a border
// switched off without borderless access (the setter still succeeds), so that access is
// requested first and the border goes off only when the answer is Allowed. S_OK: the
// border is off; S_FALSE: it stays, and `why` says why; else the setter's failure, or
// E_ABORT when a WM_QUIT arrived during the wait (posted again for the thread's loop).
// The thread's messages are dispatched while it waits.
HRESULT switch_capture_border_off(winrt::IGraphicsCaptureAccessStatics* access,
                                  winrt::IGraphicsCaptureSession3* session, std::string& why,
                                  DWORD wait_ms = border_access_wait_ms);

inline constexpr std::wstring_view capture_session_class = L"Windows.Graphics.Capture.GraphicsCaptureSession";

}  // namespace talvoro::win32
