#pragma once
// Our declarations of the Windows Runtime ABI interfaces the graphics-capture engine
// uses, written from the public reference pages of Windows.Graphics.Capture,
// Windows.Graphics.DirectX.Direct3D11, Windows.Foundation(.Metadata),
// Windows.Security.Authorization.AppCapabilityAccess and Windows.System (method order as
// documented; the first six slots are IInspectable's). Each carries its interface id. The
// ids of the instances of generics (two TypedEventHandler, one IAsyncOperation and its
// completed handler) are derived from the generic's id and the type signature, as the
// Windows Runtime type system defines it for parameterized interfaces.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <eventtoken.h>
#include <inspectable.h>

#include <cstdint>

namespace talvoro::win32::winrt {

using boolean_t = unsigned char;  // the ABI's boolean: one byte

struct SizeInt32 {
  std::int32_t width;
  std::int32_t height;
};

struct TimeSpan {
  std::int64_t duration;  // 100 ns ticks
};

enum class AsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

// Windows.Graphics.DirectX.DirectXPixelFormat.R8G8B8A8UIntNormalized
inline constexpr std::int32_t pixel_format_r8g8b8a8 = 28;
// Windows.Graphics.DirectX.DirectXPixelFormat.B8G8R8A8UIntNormalized
inline constexpr std::int32_t pixel_format_b8g8r8a8 = 87;

// Windows.Foundation.IClosable
inline constexpr GUID iid_closable{0x30D5A829, 0x7FA4, 0x4026, {0x83, 0xBB, 0xD7, 0x5B, 0xAE, 0x4E, 0xA9, 0x9E}};
struct IClosable : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

struct IAsyncAction;

// Windows.Foundation.AsyncActionCompletedHandler
inline constexpr GUID iid_async_action_completed_handler{
    0xA4ED5C81, 0x76C9, 0x40BD, {0x8B, 0xE6, 0xB1, 0xD9, 0x0F, 0xB2, 0x0A, 0xE7}};
struct IAsyncActionCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IAsyncAction* action, AsyncStatus status) = 0;
};

// Windows.Foundation.IAsyncAction
inline constexpr GUID iid_async_action{0x5A648006, 0x843A, 0x4DA9, {0x86, 0x5B, 0x9D, 0x26, 0xE5, 0xDF, 0xAD, 0x7B}};
struct IAsyncAction : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IAsyncActionCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(IAsyncActionCompletedHandler** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults() = 0;
};

// Windows.Security.Authorization.AppCapabilityAccess.AppCapabilityAccessStatus. A request
// never answers UserPromptRequired; only Allowed grants anything.
enum class AppCapabilityAccessStatus : std::int32_t {
  DeniedBySystem = 0,
  NotDeclaredByApp = 1,
  DeniedByUser = 2,
  UserPromptRequired = 3,
  Allowed = 4,
};

// Windows.Graphics.Capture.GraphicsCaptureAccessKind
enum class GraphicsCaptureAccessKind : std::int32_t { Borderless = 0, Programmatic = 1 };

struct IAsyncOperationAccessStatus;

// AsyncOperationCompletedHandler<AppCapabilityAccessStatus>
inline constexpr GUID iid_access_status_completed_handler{
    0x6EA0F2E9, 0xBC97, 0x58E8, {0xA3, 0xA6, 0xC8, 0x29, 0xB9, 0xE5, 0xF2, 0xAA}};
struct IAccessStatusCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IAsyncOperationAccessStatus* operation, AsyncStatus status) = 0;
};

// IAsyncOperation<AppCapabilityAccessStatus>
inline constexpr GUID iid_async_operation_access_status{
    0x827CAF42, 0x5FE6, 0x5B5B, {0x84, 0xCE, 0xC4, 0x48, 0x34, 0x13, 0x4D, 0x3D}};
struct IAsyncOperationAccessStatus : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IAccessStatusCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(IAccessStatusCompletedHandler** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults(AppCapabilityAccessStatus* result) = 0;
};

// Windows.Graphics.Capture.IGraphicsCaptureAccessStatics (the GraphicsCaptureAccess class,
// Windows 10 20348 and later)
inline constexpr GUID iid_graphics_capture_access_statics{
    0x743ED370, 0x06EC, 0x5040, {0xA5, 0x8A, 0x90, 0x1F, 0x0F, 0x75, 0x70, 0x95}};
struct IGraphicsCaptureAccessStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(GraphicsCaptureAccessKind kind,
                                                       IAsyncOperationAccessStatus** operation) = 0;
};

// Windows.Foundation.Metadata.IApiInformationStatics (the ApiInformation class's statics)
inline constexpr GUID iid_api_information_statics{
    0x997439FE, 0xF681, 0x4A11, {0xB4, 0x16, 0xC1, 0x3A, 0x47, 0xE8, 0xBA, 0x36}};
struct IApiInformationStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE IsTypePresent(HSTRING type_name, boolean_t* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsMethodPresent(HSTRING type_name, HSTRING method_name, boolean_t* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsMethodPresentWithArity(HSTRING type_name, HSTRING method_name,
                                                             UINT32 parameter_count, boolean_t* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsEventPresent(HSTRING type_name, HSTRING event_name, boolean_t* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsPropertyPresent(HSTRING type_name, HSTRING property_name, boolean_t* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsReadOnlyPropertyPresent(HSTRING type_name, HSTRING property_name,
                                                              boolean_t* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsWriteablePropertyPresent(HSTRING type_name, HSTRING property_name,
                                                               boolean_t* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsEnumNamedValuePresent(HSTRING enum_type_name, HSTRING value_name,
                                                            boolean_t* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsApiContractPresentByMajor(HSTRING contract_name, UINT16 major,
                                                                boolean_t* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsApiContractPresentByMajorAndMinor(HSTRING contract_name, UINT16 major,
                                                                        UINT16 minor, boolean_t* result) = 0;
};

// Windows.System.IDispatcherQueueController
inline constexpr GUID iid_dispatcher_queue_controller{
    0x22F34E66, 0x50DB, 0x4E36, {0xA9, 0x8D, 0x61, 0xC0, 0x1B, 0x38, 0x4D, 0x20}};
struct IDispatcherQueueController : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable** queue) = 0;
  virtual HRESULT STDMETHODCALLTYPE ShutdownQueueAsync(IAsyncAction** operation) = 0;
};

// CreateDispatcherQueueController's options (DispatcherQueueOptions).
struct DispatcherQueueOptions {
  DWORD size;
  std::int32_t thread_type;     // DQTYPE_THREAD_DEDICATED 1, DQTYPE_THREAD_CURRENT 2
  std::int32_t apartment_type;  // DQTAT_COM_NONE 0, DQTAT_COM_ASTA 1, DQTAT_COM_STA 2
};
inline constexpr std::int32_t dqtype_thread_current = 2;
inline constexpr std::int32_t dqtat_com_none = 0;

// Windows.Graphics.DirectX.Direct3D11.IDirect3DDevice (held only, never called)
inline constexpr GUID iid_direct3d_device{0xA37624AB, 0x8D5F, 0x4650, {0x9D, 0x3E, 0x9E, 0xAE, 0x3D, 0x9B, 0xC6, 0x70}};

// Windows.Graphics.DirectX.Direct3D11.IDirect3DSurface (held only, never called)
inline constexpr GUID iid_direct3d_surface{
    0x0BF4A146, 0x13C1, 0x4694, {0xBE, 0xE3, 0x7A, 0xBF, 0x15, 0xEA, 0xF5, 0x86}};

// IDirect3DDxgiInterfaceAccess (windows.graphics.directx.direct3d11.interop.h): the
// DXGI object behind a Windows Runtime device or surface.
inline constexpr GUID iid_direct3d_dxgi_interface_access{
    0xA9B3D012, 0x3DF2, 0x4EE3, {0xB8, 0xD1, 0x86, 0x95, 0xF4, 0x57, 0xD3, 0xC1}};
struct IDirect3DDxgiInterfaceAccess : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** p) = 0;
};

// IGraphicsCaptureItemInterop (windows.graphics.capture.interop.h), on the
// GraphicsCaptureItem activation factory.
inline constexpr GUID iid_graphics_capture_item_interop{
    0x3628E81B, 0x3CAC, 0x4C60, {0xB7, 0xF4, 0x23, 0xCE, 0x0E, 0x0C, 0x33, 0x56}};
struct IGraphicsCaptureItemInterop : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid, void** result) = 0;
};

struct IGraphicsCaptureItem;
struct IDirect3D11CaptureFramePool;
struct IDirect3D11CaptureFrame;
struct IGraphicsCaptureSession;

// TypedEventHandler<GraphicsCaptureItem, Object> (GraphicsCaptureItem.Closed)
inline constexpr GUID iid_item_closed_handler{
    0xE9C610C0, 0xA68C, 0x5BD9, {0x80, 0x21, 0x85, 0x89, 0x34, 0x6E, 0xEE, 0xE2}};
struct IItemClosedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IGraphicsCaptureItem* sender, IInspectable* args) = 0;
};

// TypedEventHandler<Direct3D11CaptureFramePool, Object> (FrameArrived)
inline constexpr GUID iid_frame_arrived_handler{
    0x51A947F7, 0x79CF, 0x5A3E, {0xA3, 0xA5, 0x12, 0x89, 0xCF, 0xA6, 0xDF, 0xE8}};
struct IFrameArrivedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IDirect3D11CaptureFramePool* sender, IInspectable* args) = 0;
};

// Windows.Graphics.Capture.IGraphicsCaptureItem
inline constexpr GUID iid_graphics_capture_item{
    0x79C3F95B, 0x31F7, 0x4EC2, {0xA4, 0x64, 0x63, 0x2E, 0xF5, 0xD3, 0x07, 0x60}};
struct IGraphicsCaptureItem : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Closed(IItemClosedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken token) = 0;
};

// Windows.Graphics.Capture.IGraphicsCaptureSession
inline constexpr GUID iid_graphics_capture_session{
    0x814E42A9, 0xF70F, 0x4AD7, {0x93, 0x9B, 0xFD, 0xDC, 0xC6, 0xEB, 0x88, 0x0D}};
struct IGraphicsCaptureSession : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};

// IGraphicsCaptureSession2: IsCursorCaptureEnabled
inline constexpr GUID iid_graphics_capture_session2{
    0x2C39AE40, 0x7D2E, 0x5044, {0x80, 0x4E, 0x8B, 0x67, 0x99, 0xD4, 0xCF, 0x9E}};
struct IGraphicsCaptureSession2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean_t* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean_t value) = 0;
};

// IGraphicsCaptureSession3: IsBorderRequired
inline constexpr GUID iid_graphics_capture_session3{
    0xF2CDD966, 0x22AE, 0x5EA1, {0x95, 0x96, 0x3A, 0x28, 0x93, 0x44, 0xC3, 0xBE}};
struct IGraphicsCaptureSession3 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean_t* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean_t value) = 0;
};

// IGraphicsCaptureSession5: MinUpdateInterval
inline constexpr GUID iid_graphics_capture_session5{
    0x67C0EA62, 0x1F85, 0x5061, {0x92, 0x5A, 0x23, 0x9B, 0xE0, 0xAC, 0x09, 0xCB}};
struct IGraphicsCaptureSession5 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_MinUpdateInterval(TimeSpan* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MinUpdateInterval(TimeSpan value) = 0;
};

// IGraphicsCaptureSessionStatics: IsSupported
inline constexpr GUID iid_graphics_capture_session_statics{
    0x2224A540, 0x5974, 0x49AA, {0xB2, 0x32, 0x08, 0x82, 0x53, 0x6F, 0x4C, 0xB5}};
struct IGraphicsCaptureSessionStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE IsSupported(boolean_t* result) = 0;
};

// Windows.Graphics.Capture.IDirect3D11CaptureFrame
inline constexpr GUID iid_direct3d11_capture_frame{
    0xFA50C623, 0x38DA, 0x4B32, {0xAC, 0xF3, 0xFA, 0x97, 0x34, 0xAD, 0x80, 0x0E}};
struct IDirect3D11CaptureFrame : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Surface(IInspectable** surface) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(TimeSpan* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* value) = 0;
};

// Windows.Graphics.Capture.IDirect3D11CaptureFramePool
inline constexpr GUID iid_direct3d11_capture_frame_pool{
    0x24EB6D22, 0x1975, 0x422E, {0x82, 0xE7, 0x78, 0x0D, 0xBD, 0x8D, 0xDF, 0x24}};
struct IDirect3D11CaptureFramePool : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Recreate(IInspectable* device, std::int32_t pixel_format, std::int32_t buffers,
                                             SizeInt32 size) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame** frame) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(IFrameArrivedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem* item,
                                                         IGraphicsCaptureSession** session) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable** queue) = 0;
};

// IDirect3D11CaptureFramePoolStatics2: CreateFreeThreaded
inline constexpr GUID iid_direct3d11_capture_frame_pool_statics2{
    0x589B103F, 0x6BBC, 0x5DF5, {0xA9, 0x91, 0x02, 0xE2, 0x8B, 0x3B, 0x66, 0xD5}};
struct IDirect3D11CaptureFramePoolStatics2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IInspectable* device, std::int32_t pixel_format,
                                                       std::int32_t buffers, SizeInt32 size,
                                                       IDirect3D11CaptureFramePool** pool) = 0;
};

}  // namespace talvoro::win32::winrt
