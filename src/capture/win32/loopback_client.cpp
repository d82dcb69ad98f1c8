#include "capture/win32/loopback_client.h"

#include <mmreg.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "capture/audio_packets.h"
#include "capture/win32/winrt_runtime.h"
#include "server/log.h"

namespace talvoro::win32 {
namespace {

using Microsoft::WRL::ComPtr;

constexpr REFERENCE_TIME buffer_duration = 200000;  // 20 ms
// The longest wait for the stream's event: the stop flag is read at least this often.
constexpr DWORD wake_ms = 10;

// 48 kHz stereo 32-bit float, said outright: the process-loopback device has no mix
// format to start from (GetMixFormat answers E_NOTIMPL).
WAVEFORMATEX stream_format() {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  format.nChannels = 2;
  format.nSamplesPerSec = 48000;
  format.wBitsPerSample = 32;
  format.nBlockAlign = 8;
  format.nAvgBytesPerSec = 48000 * 8;
  format.cbSize = 0;
  return format;
}

class Event {
 public:
  Event() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Event() {
    if (handle_) CloseHandle(handle_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

Failure failed(const char* what, HRESULT hr) { return fail(std::string(what) + ": " + hresult_text(hr)); }

bool all_zero(const std::vector<float>& samples) {
  for (float v : samples) {
    if (v != 0.0f) return false;
  }
  return true;
}

}  // namespace

Status record_loopback(IAudioClient* client, LoopbackDevice device, PeakMeter* output_meter, const Flag& stop,
                       SampleQueue& queue, ReadySender& ready, const std::atomic<bool>* leave) {
  WAVEFORMATEX format = stream_format();
  DWORD flags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
  // An endpoint mixes in its own format; the virtual device delivers ours as it is.
  if (device == LoopbackDevice::Endpoint) {
    flags |= AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  }
  HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, buffer_duration, 0, &format, nullptr);
  if (FAILED(hr)) return failed("Initialize", hr);
  Event event;
  if (!event.get()) return failed("CreateEvent", HRESULT_FROM_WIN32(GetLastError()));
  if (FAILED(hr = client->SetEventHandle(event.get()))) return failed("SetEventHandle", hr);
  ComPtr<IAudioCaptureClient> capture;
  if (FAILED(hr =
                 client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(capture.GetAddressOf())))) {
    return failed("GetService", hr);
  }
  if (FAILED(hr = client->Start())) return failed("Start", hr);
  ready.send();

  PacketSamples packets;
  std::vector<float> samples;
  const ULONGLONG began = GetTickCount64();
  const auto notice_ms = static_cast<ULONGLONG>(std::chrono::milliseconds(silent_stream_notice).count());
  bool heard = false;
  bool told = device != LoopbackDevice::ProcessLoopback || !output_meter;
  Status outcome;
  while (!stop->load() && !(leave && leave->load())) {
    WaitForSingleObject(event.get(), wake_ms);
    for (;;) {
      UINT32 waiting = 0;
      if (FAILED(hr = capture->GetNextPacketSize(&waiting))) {
        outcome = failed("GetNextPacketSize", hr);
        break;
      }
      if (waiting == 0) break;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD packet_flags = 0;
      if (FAILED(hr = capture->GetBuffer(&data, &frames, &packet_flags, nullptr, nullptr))) {
        outcome = failed("GetBuffer", hr);
        break;
      }
      packets.add(data, frames, (packet_flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0, samples);
      if (FAILED(hr = capture->ReleaseBuffer(frames))) {
        outcome = failed("ReleaseBuffer", hr);
        break;
      }
      if (!samples.empty()) {
        heard = heard || !all_zero(samples);
        queue.push(samples.data(), samples.size());
      }
    }
    if (!outcome) break;
    if (!told && !heard && GetTickCount64() - began >= notice_ms) {
      float peak = 0;
      if (SUCCEEDED(output_meter->GetPeakValue(&peak)) && peak > 0) {
        // Either nothing we record plays, or the stream was opened in a way that
        // delivers only silence: worth knowing when a share is heard as mute.
        log_line("som: loopback de processo so entrega silencio enquanto a saida toca");
        told = true;
      }
    }
  }
  client->Stop();
  return outcome;
}

}  // namespace talvoro::win32
