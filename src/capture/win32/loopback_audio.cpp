// Loopback sound through WASAPI. A window share records the window's process tree
// (process loopback, include mode). A monitor share records everything except our own
// process tree (process loopback, exclude mode), so the call's voices that the room
// page plays do not go back into the call. The virtual process-loopback device is no
// endpoint (it has no mix format): it is opened as its documented sample does, with an
// explicit 48 kHz stereo float format and an event. Process loopback is tried from
// build 19041 (loopback_target.h says why). Only where the system has no process
// loopback at all (older builds, Wine) does a monitor share record the default output
// device as a whole (following it when the default changes or is unplugged), and the
// log says so; a failing process loopback never falls back to it, since that would
// send the call back as an echo. Both paths wake on their event, with a short time-out
// so the stop flag is read.
#include "capture/loopback_audio.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <wrl/client.h>

#include <atomic>
#include <string>

#include "capture/win32/agile_object.h"
#include "capture/win32/audio_activation.h"
#include "capture/win32/loopback_client.h"
#include "capture/win32/loopback_target.h"
#include "capture/win32/winrt_runtime.h"
#include "server/log.h"

namespace talvoro {
namespace win32 {
namespace {

using Microsoft::WRL::ComPtr;

// Called by the audio system, on a thread of its own, when an activation finishes.
class ActivationDone final : public AgileObject<IActivateAudioInterfaceCompletionHandler> {
 public:
  ActivationDone()
      : AgileObject(__uuidof(IActivateAudioInterfaceCompletionHandler)),
        event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~ActivationDone() {
    if (event_) CloseHandle(event_);
  }
  HANDLE event() const { return event_; }

  HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
    SetEvent(event_);
    return S_OK;
  }

 private:
  HANDLE event_;
};

// The system's build number, as the kernel reports it (not the manifest-shimmed one).
DWORD windows_build() {
  using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto get = reinterpret_cast<GetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!get || get(&info) != 0) return 0;
  return info.dwBuildNumber;
}

struct Activated {
  ComPtr<IAudioClient> client;
  bool missing = false;  // the system has no process loopback
  HRESULT error = S_OK;
};

// The audio client of process loopback for `process_id`'s tree.
Activated process_loopback_client(const AudioSystem& system, std::uint32_t process_id, ProcessLoopbackMode mode,
                                  const Flag& stop) {
  if (!system.activate || system.build < process_loopback_first_build) return {nullptr, true, E_NOTIMPL};
  AudioClientActivationParams params{AudioClientActivationType::ProcessLoopback, {process_id, mode}};
  PROPVARIANT blob{};
  blob.vt = VT_BLOB;
  blob.blob.cbSize = sizeof params;
  blob.blob.pBlobData = reinterpret_cast<BYTE*>(&params);
  ComPtr<ActivationDone> done;
  done.Attach(new ActivationDone());
  if (!done->event()) return {nullptr, false, HRESULT_FROM_WIN32(GetLastError())};
  ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
  HRESULT hr = system.activate(process_loopback_device, __uuidof(IAudioClient), &blob, done.Get(), &operation);
  if (FAILED(hr)) return {nullptr, false, hr};
  if (!operation) return {nullptr, false, E_POINTER};
  // The start gives up after 2 s anyway; the wait still ends once the share has.
  while (WaitForSingleObject(done->event(), 100) == WAIT_TIMEOUT) {
    if (stop->load()) return {nullptr, false, E_ABORT};
  }
  HRESULT result = E_FAIL;
  ComPtr<IUnknown> activated;
  if (FAILED(hr = operation->GetActivateResult(&result, &activated))) return {nullptr, false, hr};
  if (FAILED(result) || !activated) return {nullptr, false, FAILED(result) ? result : E_POINTER};
  Activated out;
  if (FAILED(hr = activated.As(&out.client))) return {nullptr, false, hr};
  return out;
}

ComPtr<IMMDevice> default_output(IMMDeviceEnumerator* devices) {
  ComPtr<IMMDevice> device;
  if (!devices || FAILED(devices->GetDefaultAudioEndpoint(eRender, eConsole, &device))) return nullptr;
  return device;
}

template <class Interface>
ComPtr<Interface> activate_on(IMMDevice* device, REFIID iid = __uuidof(Interface)) {
  ComPtr<Interface> out;
  if (device) device->Activate(iid, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(out.GetAddressOf()));
  return out;
}

// Told by the audio system, on a thread of its own, when the default output changes.
class DefaultOutputWatch final : public AgileObject<IMMNotificationClient> {
 public:
  DefaultOutputWatch() : AgileObject(__uuidof(IMMNotificationClient)) {}
  std::atomic<bool> moved{false};

  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    if (flow == eRender && role == eConsole) moved.store(true);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }
};

// The whole default output, followed when the person picks another one or unplugs it:
// the old device's loopback would go silent (or fail) for the rest of the share.
void record_whole_output(IMMDeviceEnumerator* devices, const Flag& stop, SampleQueue& queue, ReadySender& ready) {
  ComPtr<DefaultOutputWatch> watch;
  watch.Attach(new DefaultOutputWatch());
  const bool watching = devices && SUCCEEDED(devices->RegisterEndpointNotificationCallback(watch.Get()));
  for (bool first = true; !stop->load(); first = false) {
    watch->moved.store(false);
    const ComPtr<IMMDevice> device = default_output(devices);
    const ComPtr<IAudioClient> client = activate_on<IAudioClient>(device.Get());
    if (!client) {
      if (first) break;
      Sleep(100);  // between one output and the next
      continue;
    }
    if (!first) log_line("som: a saida padrao mudou; gravando a nova");
    const Status recorded = record_loopback(client.Get(), LoopbackDevice::Endpoint, nullptr, stop, queue, ready,
                                            watching ? &watch->moved : nullptr);
    if (recorded) continue;
    // An unplugged device fails its stream; the system names another default soon after.
    // A device still there failed for good.
    DWORD state = DEVICE_STATE_ACTIVE;
    const bool gone = SUCCEEDED(device->GetState(&state)) && state != DEVICE_STATE_ACTIVE;
    const ULONGLONG failed_at = GetTickCount64();
    while (watching && gone && !watch->moved.load() && !stop->load() && GetTickCount64() - failed_at < 2000) {
      Sleep(20);
    }
    if (!watch->moved.load() && !stop->load()) {
      log_line("som: loopback da saida padrao falhou: " + recorded.error());
      break;
    }
  }
  if (watching) devices->UnregisterEndpointNotificationCallback(watch.Get());
}

void log_process_failure(const LoopbackTarget& target, const AudioSystem& system, const std::string& why) {
  std::string line = "som: loopback de processo falhou: " + why;
  if (target.exclude) {
    // Silence rather than the whole output: that would carry the call's voices back.
    line += "; compartilhamento sem som do PC";
    if (system.build < process_loopback_documented_build) {
      line += " (exclusao antes do build " + std::to_string(process_loopback_documented_build) + ")";
    }
  }
  log_line(line);
}

class WasapiLoopbackRecorder final : public LoopbackRecorder {
 public:
  void record(const LoopbackTarget& target, Flag stop, std::shared_ptr<SampleQueue> queue, ReadySender ready) override {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(com)) return;
    {
      const AudioSystem system = this_audio_system();
      record_target(target, system, stop, *queue, ready);
    }
    CoUninitialize();
  }
};

}  // namespace

AudioSystem this_audio_system() {
  using ActivateFn = HRESULT(WINAPI*)(LPCWSTR, REFIID, PROPVARIANT*, IActivateAudioInterfaceCompletionHandler*,
                                      IActivateAudioInterfaceAsyncOperation**);
  static const auto activate = [] {
    HMODULE module = LoadLibraryExW(L"Mmdevapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? reinterpret_cast<ActivateFn>(
                        reinterpret_cast<void*>(GetProcAddress(module, "ActivateAudioInterfaceAsync")))
                  : nullptr;
  }();
  static const DWORD build = windows_build();
  AudioSystem system;
  system.build = build;
  if (activate) system.activate = activate;
  CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                   reinterpret_cast<void**>(system.devices.GetAddressOf()));
  return system;
}

void record_target(const LoopbackTarget& target, const AudioSystem& system, const Flag& stop, SampleQueue& queue,
                   ReadySender& ready) {
  const auto mode =
      target.exclude ? ProcessLoopbackMode::ExcludeTargetProcessTree : ProcessLoopbackMode::IncludeTargetProcessTree;
  Activated activated = process_loopback_client(system, target.root, mode, stop);
  if (activated.client) {
    const ComPtr<PeakMeter> output_meter =
        activate_on<PeakMeter>(default_output(system.devices.Get()).Get(), iid_audio_meter_information);
    const Status recorded = record_loopback(activated.client.Get(), LoopbackDevice::ProcessLoopback, output_meter.Get(),
                                            stop, queue, ready);
    if (!recorded) log_process_failure(target, system, recorded.error());
    return;
  }
  if (!activated.missing) {
    if (!stop->load()) log_process_failure(target, system, hresult_text(activated.error));
    return;
  }
  if (!target.exclude) {
    // A window's own sound or none: never the whole system's in its place.
    log_line("som: sem loopback de processo neste sistema; janela sem som");
    return;
  }
  log_line("som: sem loopback de processo neste sistema; gravando a saida padrao inteira");
  record_whole_output(system.devices.Get(), stop, queue, ready);
}

}  // namespace win32

std::unique_ptr<LoopbackAudio> make_loopback_audio() {
  return make_loopback_audio(std::make_shared<win32::WasapiLoopbackRecorder>(), LoopbackPolicy{GetCurrentProcessId()});
}

}  // namespace talvoro
