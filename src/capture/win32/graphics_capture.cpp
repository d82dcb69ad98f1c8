// The graphics-capture engine: one capture thread owns the Windows.Graphics.Capture
// objects (its dispatcher queue, a free-threaded frame pool of one buffer, red-first
// where the system takes it and blue-first where not (frame_pool.h), the session
// with the border off where the system grants borderless access) and runs a message
// loop until WM_QUIT; frames arrive on the pool's worker thread and go through the
// core's FrameHandler under a lock.
#include "capture/win32/graphics_capture.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/win32/agile_object.h"
#include "capture/win32/d3d.h"
#include "capture/win32/frame_pool.h"
#include "capture/win32/message_loop.h"
#include "capture/win32/winrt_capture.h"
#include "capture/win32/winrt_runtime.h"
#include "server/log.h"

namespace talvoro::win32 {
namespace {

using Microsoft::WRL::ComPtr;

constexpr std::int64_t min_update_interval_ticks = 160000;  // 16 ms

// A COM object calling `Fn` for one event interface; callable from any thread.
template <class Interface, class... Args>
class EventHandler final : public AgileObject<Interface> {
 public:
  EventHandler(const GUID& iid, std::function<void(Args...)> fn) : AgileObject<Interface>(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    fn_(args...);
    return S_OK;
  }

 private:
  std::function<void(Args...)> fn_;
};

using FrameArrived = EventHandler<winrt::IFrameArrivedHandler, winrt::IDirect3D11CaptureFramePool*, IInspectable*>;
using ItemClosed = EventHandler<winrt::IItemClosedHandler, winrt::IGraphicsCaptureItem*, IInspectable*>;
using QueueShutDown = EventHandler<winrt::IAsyncActionCompletedHandler, winrt::IAsyncAction*, winrt::AsyncStatus>;

template <class T>
ComPtr<T> make_handler(const GUID& iid, auto fn) {
  ComPtr<T> handler;
  handler.Attach(new T(iid, std::move(fn)));
  return handler;
}

void close_object(IUnknown* object) {
  ComPtr<winrt::IClosable> closable;
  if (object &&
      SUCCEEDED(object->QueryInterface(winrt::iid_closable, reinterpret_cast<void**>(closable.GetAddressOf()))))
    closable->Close();
}

// Where the engine fails, the text that explains it.
struct Failure {
  bool source_refused = false;
  std::string text;
};

// The settings decided before the thread starts (set, or left to the system).
struct Settings {
  bool cursor_capture = false;
  bool min_update_interval = false;
};

// Everything the capture thread, the frame events and the control share. Owned
// jointly, so a control that gives up on its thread leaves nothing dangling.
struct Capture {
  CaptureTarget target;
  Settings settings;
  std::atomic<bool> halt{false};
  std::atomic<bool> done{false};
  std::atomic<DWORD> thread_id{0};

  std::mutex handler_mutex;  // the handler, the device context and the last size
  FrameHandler handler;
  ComPtr<ID3D11Device> device;
  std::optional<StagingReadback> readback;
  ComPtr<IInspectable> winrt_device;  // its IDirect3DDevice interface
  winrt::SizeInt32 last_size{};
  FramePoolFormat pool_format;

  std::mutex error_mutex;
  std::optional<std::string> handler_error;

  Capture(CaptureTarget t, Settings s, FrameHandler h) : target(std::move(t)), settings(s), handler(std::move(h)) {}

  void quit() {
    if (const DWORD id = thread_id.load()) PostThreadMessageW(id, WM_QUIT, 0, 0);
  }

  // One frame through the gate. Every frame is read back, accepted or not, so a
  // failing read ends the capture at once.
  std::optional<std::string> handle_frame(ID3D11Texture2D* texture) {
    std::optional<FrameSlot> slot = handler.open(EngineClock::now());
    D3D11_TEXTURE2D_DESC read_desc{};
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (HRESULT hr = readback->map(texture, read_desc, mapped); FAILED(hr)) return hresult_text(hr);
    if (slot) {
      const SourceImage image{static_cast<const std::uint8_t*>(mapped.pData),
                              std::size_t{read_desc.Height} * mapped.RowPitch,
                              read_desc.Width,
                              read_desc.Height,
                              mapped.RowPitch,
                              pool_format.order};
      handler.offer(std::move(*slot), image);
    }
    readback->unmap();
    return std::nullopt;
  }

  void on_frame(winrt::IDirect3D11CaptureFramePool* pool) {
    if (halt.load()) return;
    ComPtr<winrt::IDirect3D11CaptureFrame> frame;
    if (FAILED(pool->TryGetNextFrame(&frame)) || !frame) return;
    winrt::SizeInt32 size{};
    frame->get_ContentSize(&size);
    std::optional<std::string> error;
    {
      std::lock_guard lock(handler_mutex);
      if (!device) return;
      if (size.width != last_size.width || size.height != last_size.height) {
        // A new size: the pool follows it, and this frame (of the old buffer) is dropped.
        last_size = size;
        close_object(frame.Get());
        pool->Recreate(winrt_device.Get(), pool_format.pixel_format, 1, size);
        return;
      }
      ComPtr<IInspectable> surface;
      ComPtr<winrt::IDirect3DDxgiInterfaceAccess> access;
      ComPtr<ID3D11Texture2D> texture;
      HRESULT hr = frame->get_Surface(&surface);
      if (SUCCEEDED(hr) && surface) {
        hr = surface->QueryInterface(winrt::iid_direct3d_dxgi_interface_access,
                                     reinterpret_cast<void**>(access.GetAddressOf()));
      }
      if (SUCCEEDED(hr) && access) {
        hr = access->GetInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(texture.GetAddressOf()));
      }
      if (FAILED(hr) || !texture) {
        error = hresult_text(FAILED(hr) ? hr : E_POINTER);
      } else {
        error = handle_frame(texture.Get());
      }
      close_object(frame.Get());
    }
    if (error) {
      {
        std::lock_guard lock(error_mutex);
        handler_error = std::move(error);
      }
      halt.store(true);
      quit();
    }
  }

  void on_closed() {
    halt.store(true);
    { std::lock_guard lock(handler_mutex); }  // a frame being handled finishes first
    quit();
  }
};

// The capture thread's body, from joining the runtime to the end. `started` gets the
// start's outcome: nullopt once the capture runs, else why not.
std::optional<std::string> run_capture(const std::shared_ptr<Capture>& capture, bool apartment_ok, ReadySender& ready,
                                       const std::function<void(std::optional<Failure>)>& started) {
  auto refuse = [&](std::string text, bool source = false) -> std::optional<std::string> {
    started(Failure{source, text});
    return text;
  };
  if (!apartment_ok) return refuse("Failed to initialize WinRT");

  ComPtr<IInspectable> controller_object;
  ComPtr<winrt::IDispatcherQueueController> controller;
  if (FAILED(create_dispatcher_queue_controller_for_this_thread(&controller_object)) || !controller_object ||
      FAILED(controller_object->QueryInterface(winrt::iid_dispatcher_queue_controller,
                                               reinterpret_cast<void**>(controller.GetAddressOf())))) {
    return refuse("Failed to create dispatcher queue controller");
  }
  capture->thread_id.store(GetCurrentThreadId());

  Result<D3dDevice> d3d = create_d3d_device();
  if (!d3d) return refuse(d3d.error());
  capture->device = d3d->device;
  capture->readback.emplace(std::move(d3d.value()));
  HRESULT hr = S_OK;
  ready.send();

  ComPtr<winrt::IGraphicsCaptureItemInterop> interop;
  ComPtr<winrt::IGraphicsCaptureItem> item;
  hr = activation_factory(L"Windows.Graphics.Capture.GraphicsCaptureItem", winrt::iid_graphics_capture_item_interop,
                          reinterpret_cast<void**>(interop.GetAddressOf()));
  if (SUCCEEDED(hr)) {
    void** out = reinterpret_cast<void**>(item.GetAddressOf());
    hr = capture->target.kind == CaptureTarget::Kind::Monitor
             ? interop->CreateForMonitor(reinterpret_cast<HMONITOR>(capture->target.monitor.handle),
                                         winrt::iid_graphics_capture_item, out)
             : interop->CreateForWindow(reinterpret_cast<HWND>(capture->target.window),
                                        winrt::iid_graphics_capture_item, out);
  }
  if (FAILED(hr) || !item) return refuse({}, true);

  if (is_api_contract_present(L"Windows.Foundation.UniversalApiContract", 8) != true ||
      graphics_capture_session_is_supported() != true) {
    return refuse("The Graphics Capture API is not supported on this platform.");
  }
  const Settings& settings = capture->settings;
  if (settings.cursor_capture && is_property_present(capture_session_class, L"IsCursorCaptureEnabled") != true) {
    return refuse("Toggling cursor capture is not supported by the Graphics Capture API on this platform.");
  }
  if (is_property_present(capture_session_class, L"IsBorderRequired") != true) {
    return refuse("Toggling the capture border is not supported by the Graphics Capture API on this platform.");
  }
  if (settings.min_update_interval && is_property_present(capture_session_class, L"MinUpdateInterval") != true) {
    return refuse("Setting a minimum update interval is not supported by the Graphics Capture API on this platform.");
  }

  ComPtr<IDXGIDevice> dxgi_device;
  ComPtr<winrt::IDirect3D11CaptureFramePoolStatics2> pool_statics;
  ComPtr<winrt::IDirect3D11CaptureFramePool> pool;
  ComPtr<winrt::IGraphicsCaptureSession> session;
  winrt::SizeInt32 size{};
  hr = capture->device.As(&dxgi_device);
  ComPtr<IInspectable> wrapped;
  if (SUCCEEDED(hr)) hr = create_direct3d11_device_from_dxgi(dxgi_device.Get(), &wrapped);
  // The pool takes the device as IDirect3DDevice, not as the object's IInspectable.
  if (SUCCEEDED(hr)) {
    hr = wrapped->QueryInterface(winrt::iid_direct3d_device,
                                 reinterpret_cast<void**>(capture->winrt_device.GetAddressOf()));
  }
  if (SUCCEEDED(hr)) {
    hr = activation_factory(L"Windows.Graphics.Capture.Direct3D11CaptureFramePool",
                            winrt::iid_direct3d11_capture_frame_pool_statics2,
                            reinterpret_cast<void**>(pool_statics.GetAddressOf()));
  }
  if (SUCCEEDED(hr)) hr = item->get_Size(&size);
  if (SUCCEEDED(hr)) {
    capture->last_size = size;
    hr = create_frame_pool(pool_statics.Get(), capture->winrt_device.Get(), size, &pool, capture->pool_format);
  }
  if (SUCCEEDED(hr)) hr = pool->CreateCaptureSession(item.Get(), &session);
  if (FAILED(hr)) return refuse(hresult_text(hr));

  std::weak_ptr<Capture> weak = capture;
  EventRegistrationToken closed_token{};
  EventRegistrationToken frame_token{};
  auto closed =
      make_handler<ItemClosed>(winrt::iid_item_closed_handler, [weak](winrt::IGraphicsCaptureItem*, IInspectable*) {
        if (auto c = weak.lock()) c->on_closed();
      });
  auto arrived = make_handler<FrameArrived>(winrt::iid_frame_arrived_handler,
                                            [weak](winrt::IDirect3D11CaptureFramePool* sender, IInspectable*) {
                                              if (auto c = weak.lock()) c->on_frame(sender);
                                            });
  hr = item->add_Closed(closed.Get(), &closed_token);
  const bool closed_added = SUCCEEDED(hr);
  if (SUCCEEDED(hr)) hr = pool->add_FrameArrived(arrived.Get(), &frame_token);
  const bool frames_added = closed_added && SUCCEEDED(hr);

  auto set_settings = [&]() -> HRESULT {
    if (settings.cursor_capture) {
      ComPtr<winrt::IGraphicsCaptureSession2> session2;
      HRESULT r = session->QueryInterface(winrt::iid_graphics_capture_session2,
                                          reinterpret_cast<void**>(session2.GetAddressOf()));
      if (FAILED(r) || FAILED(r = session2->put_IsCursorCaptureEnabled(1))) return r;
    }
    ComPtr<winrt::IGraphicsCaptureSession3> session3;
    HRESULT r = session->QueryInterface(winrt::iid_graphics_capture_session3,
                                        reinterpret_cast<void**>(session3.GetAddressOf()));
    if (FAILED(r)) return r;
    // Where borderless access exists the system must grant it first; a refusal keeps
    // the border and the share goes on.
    ComPtr<winrt::IGraphicsCaptureAccessStatics> access;
    if (FAILED(graphics_capture_access(&access))) access.Reset();
    std::string kept;
    if (r = switch_capture_border_off(access.Get(), session3.Get(), kept); FAILED(r)) return r;
    if (r == S_FALSE) log_line("captura: borda mantida: " + kept);
    if (settings.min_update_interval) {
      ComPtr<winrt::IGraphicsCaptureSession5> session5;
      r = session->QueryInterface(winrt::iid_graphics_capture_session5,
                                  reinterpret_cast<void**>(session5.GetAddressOf()));
      if (FAILED(r) || FAILED(r = session5->put_MinUpdateInterval(winrt::TimeSpan{min_update_interval_ticks}))) {
        return r;
      }
    }
    return S_OK;
  };
  if (SUCCEEDED(hr)) hr = set_settings();
  if (SUCCEEDED(hr)) hr = session->StartCapture();

  auto stop_capture = [&] {
    if (frames_added) pool->remove_FrameArrived(frame_token);
    close_object(pool.Get());
    close_object(session.Get());
    if (closed_added) item->remove_Closed(closed_token);
  };
  if (FAILED(hr)) {
    stop_capture();
    return refuse(hresult_text(hr));
  }
  started(std::nullopt);

  std::optional<std::string> outcome;
  if (!run_messages_until(WM_QUIT)) outcome = "Failed to run the capture thread message loop";

  ComPtr<winrt::IAsyncAction> shutdown;
  if (!outcome && FAILED(controller->ShutdownQueueAsync(&shutdown))) outcome = "Failed to shut down dispatcher queue";
  if (!outcome) {
    const DWORD self = GetCurrentThreadId();
    auto completed = make_handler<QueueShutDown>(
        winrt::iid_async_action_completed_handler,
        [self](winrt::IAsyncAction*, winrt::AsyncStatus) { PostThreadMessageW(self, queue_shut_down, 0, 0); });
    if (FAILED(shutdown->put_Completed(completed.Get()))) {
      outcome = "Failed to set dispatcher queue completed handler";
    } else if (!run_messages_until(queue_shut_down)) {
      outcome = "Failed to run the capture thread message loop";
    }
  }
  stop_capture();
  std::lock_guard lock(capture->error_mutex);
  if (!outcome && capture->handler_error) outcome = "Frame handler error: " + *capture->handler_error;
  return outcome;
}

class GraphicsCaptureControl final : public CaptureControl {
 public:
  explicit GraphicsCaptureControl(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}
  ~GraphicsCaptureControl() override {
    if (thread_.joinable()) stop();
  }

  std::optional<Failure> start(ReadySender ready) {
    std::promise<std::optional<Failure>> started;
    auto outcome = started.get_future();
    thread_ = std::thread([capture = capture_, ready = std::move(ready), p = std::move(started)]() mutable {
      // The apartment outlives every runtime object of the capture, released below.
      hold_mta_usage();
      WinrtApartment apartment;
      bool answered = false;
      auto answer = [&](std::optional<Failure> failure) {
        if (answered) return;
        answered = true;
        p.set_value(std::move(failure));
      };
      try {
        // The text of a capture that ended after its start is not wanted by anyone.
        (void)run_capture(capture, apartment.ok(), ready, answer);
      } catch (const std::exception& e) {
        answer(Failure{false, e.what()});
      } catch (...) {
        answer(Failure{false, "Failed to join thread"});
      }
      answer(Failure{false, "Failed to initialize the capture thread"});
      ready = ReadySender();
      // Late frame events find the capture halted, and nothing of the runtime is left
      // when the thread says it has ended.
      capture->halt.store(true);
      {
        std::lock_guard lock(capture->handler_mutex);
        capture->winrt_device.Reset();
        capture->readback.reset();
        capture->device.Reset();
      }
      capture->done.store(true);
    });
    std::optional<Failure> failure = outcome.get();
    if (failure) thread_.join();
    return failure;
  }

  bool finished() override { return capture_->done.load(); }

  void stop() override {
    capture_->halt.store(true);
    const DWORD id = capture_->thread_id.load();
    if (id == 0 && !capture_->done.load()) return give_up();
    while (!PostThreadMessageW(id, WM_QUIT, 0, 0)) {
      if (capture_->done.load()) break;
      // The thread may not have its message queue yet: post again until it has.
      if (GetLastError() != ERROR_INVALID_THREAD_ID) return give_up();
      SwitchToThread();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void give_up() {
    if (thread_.joinable()) thread_.detach();  // it owns a share of the capture state
  }

  std::shared_ptr<Capture> capture_;
  std::thread thread_;
};

}  // namespace

bool graphics_capture_supported() {
  hold_mta_usage();
  WinrtApartment apartment;
  return apartment.ok() && capture_property_supported(L"IsBorderRequired");
}

EngineStart start_graphics_capture(const CaptureTarget& target, FrameHandler frames, ReadySender ready) {
  Settings settings;
  {
    hold_mta_usage();
    WinrtApartment apartment;
    settings.min_update_interval = apartment.ok() && capture_property_supported(L"MinUpdateInterval");
    settings.cursor_capture = apartment.ok() && capture_property_supported(L"IsCursorCaptureEnabled");
  }
  auto capture = std::make_shared<Capture>(target, settings, std::move(frames));
  auto control = std::make_unique<GraphicsCaptureControl>(capture);
  try {
    if (auto failure = control->start(std::move(ready))) {
      return EngineStart{nullptr, failure->source_refused, std::move(failure->text)};
    }
  } catch (const std::system_error& e) {
    return EngineStart{nullptr, false, e.what()};
  }
  return EngineStart{std::move(control), false, {}};
}

}  // namespace talvoro::win32
