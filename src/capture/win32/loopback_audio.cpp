// Loopback sound through WASAPI. A window share records
// the window's process tree (process loopback, include mode). A monitor share
// records everything except Talvoro's own process tree (process loopback, exclude
// mode), so the call's voices that the room page plays do not go back into the
// call; where process loopback is missing (before Windows 10 build 20348, Wine) it
// records the default output device as a whole. The system converts to the stream
// asked for: 48 kHz stereo 32-bit float.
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
#include <chrono>
#include <vector>

#include "capture/audio_packets.h"
#include "capture/win32/agile_object.h"
#include "capture/win32/audio_activation.h"

namespace talvoro {
namespace {

using Microsoft::WRL::ComPtr;

constexpr REFERENCE_TIME buffer_duration = 200000;  // 20 ms
constexpr DWORD idle_pause_ms = 5;

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
constexpr GUID subtype_ieee_float{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

WAVEFORMATEXTENSIBLE stream_format() {
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = 2;
  format.Format.nSamplesPerSec = 48000;
  format.Format.nAvgBytesPerSec = 384000;
  format.Format.nBlockAlign = 8;
  format.Format.wBitsPerSample = 32;
  format.Format.cbSize = 22;
  format.Samples.wValidBitsPerSample = 32;
  format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  format.SubFormat = subtype_ieee_float;
  return format;
}

// Called by the audio system, on a thread of its own, when an activation finishes.
class ActivationDone final : public win32::AgileObject<IActivateAudioInterfaceCompletionHandler> {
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

// The audio client of process loopback for `process_id`'s tree, or null where the
// system has no process loopback or refuses it.
ComPtr<IAudioClient> process_loopback_client(std::uint32_t process_id, win32::ProcessLoopbackMode mode,
                                             const Flag& stop) {
  using ActivateFn = HRESULT(WINAPI*)(LPCWSTR, REFIID, PROPVARIANT*, IActivateAudioInterfaceCompletionHandler*,
                                      IActivateAudioInterfaceAsyncOperation**);
  static const auto activate = [] {
    HMODULE module = LoadLibraryExW(L"Mmdevapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? reinterpret_cast<ActivateFn>(
                        reinterpret_cast<void*>(GetProcAddress(module, "ActivateAudioInterfaceAsync")))
                  : nullptr;
  }();
  if (!activate) return nullptr;
  win32::AudioClientActivationParams params{win32::AudioClientActivationType::ProcessLoopback, {process_id, mode}};
  PROPVARIANT blob{};
  blob.vt = VT_BLOB;
  blob.blob.cbSize = sizeof params;
  blob.blob.pBlobData = reinterpret_cast<BYTE*>(&params);
  ComPtr<ActivationDone> done;
  done.Attach(new ActivationDone());
  if (!done->event()) return nullptr;
  ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
  if (FAILED(activate(win32::process_loopback_device, __uuidof(IAudioClient), &blob, done.Get(), &operation))) {
    return nullptr;
  }
  // The start gives up after 2 s anyway; the wait still ends once the share has.
  while (WaitForSingleObject(done->event(), 100) == WAIT_TIMEOUT) {
    if (stop->load()) return nullptr;
  }
  HRESULT result = E_FAIL;
  ComPtr<IUnknown> activated;
  if (FAILED(operation->GetActivateResult(&result, &activated)) || FAILED(result) || !activated) return nullptr;
  ComPtr<IAudioClient> client;
  if (FAILED(activated.As(&client))) return nullptr;
  return client;
}

// The audio client of the default output device, recorded as a whole.
ComPtr<IAudioClient> endpoint_loopback_client() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  ComPtr<IMMDevice> device;
  ComPtr<IAudioClient> client;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              reinterpret_cast<void**>(enumerator.GetAddressOf()))) ||
      FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device)) ||
      FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(client.GetAddressOf())))) {
    return nullptr;
  }
  return client;
}

bool initialise(IAudioClient* client) {
  WAVEFORMATEXTENSIBLE format = stream_format();
  const DWORD flags =
      AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  return SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, buffer_duration, 0,
                                      reinterpret_cast<WAVEFORMATEX*>(&format), nullptr));
}

// Records until `stop`; false on any failure. `ready` is sent once recording runs.
bool record_until_stopped(const LoopbackTarget& target, const Flag& stop, SampleQueue& queue, ReadySender& ready) {
  ComPtr<IAudioClient> client;
  if (!target.exclude) {
    // A window's own sound or none: never the whole system's in its place.
    client = process_loopback_client(target.root, win32::ProcessLoopbackMode::IncludeTargetProcessTree, stop);
    if (!client || !initialise(client.Get())) return false;
  } else {
    client = process_loopback_client(target.root, win32::ProcessLoopbackMode::ExcludeTargetProcessTree, stop);
    if (!client || !initialise(client.Get())) {
      if (stop->load()) return false;
      client = endpoint_loopback_client();
      if (!client || !initialise(client.Get())) return false;
    }
  }
  ComPtr<IAudioCaptureClient> capture;
  if (FAILED(client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(capture.GetAddressOf()))) ||
      FAILED(client->Start())) {
    return false;
  }
  ready.send();

  PacketSamples packets;
  std::vector<float> samples;
  while (!stop->load()) {
    UINT32 waiting = 0;
    if (FAILED(capture->GetNextPacketSize(&waiting))) return false;
    if (waiting == 0) {
      Sleep(idle_pause_ms);
      continue;
    }
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    if (FAILED(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) return false;
    packets.add(data, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0, samples);
    if (FAILED(capture->ReleaseBuffer(frames))) return false;
    if (!samples.empty()) queue.push(samples.data(), samples.size());
  }
  client->Stop();
  return true;
}

class WasapiLoopbackRecorder final : public LoopbackRecorder {
 public:
  void record(const LoopbackTarget& target, Flag stop, std::shared_ptr<SampleQueue> queue, ReadySender ready) override {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(com)) return;
    record_until_stopped(target, stop, *queue, ready);
    CoUninitialize();
  }
};

}  // namespace

std::unique_ptr<LoopbackAudio> make_loopback_audio() {
  return make_loopback_audio(std::make_shared<WasapiLoopbackRecorder>(), LoopbackPolicy{GetCurrentProcessId()});
}

}  // namespace talvoro
