// One loopback stream against a fake of the virtual process-loopback device that holds
// what its documentation and public reports say of it: it has no mix format
// (GetMixFormat answers E_NOTIMPL), it needs an explicit format, an event-driven stream
// must have its event handle before Start, and opened without the event callback it
// initialises fine and then delivers only silence. Its packets come every 10 ms and it
// signals the event handle for each.
//
// Usage: loopback_check.exe     prints PASS when every case holds
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <audioclient.h>
#include <mmreg.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/win32/loopback_client.h"
#include "check.h"

namespace {

using talvoro::win_check::check;

class FakeProcessLoopback final : public IAudioClient, public IAudioCaptureClient {
 public:
  ~FakeProcessLoopback() { Stop(); }

  // IUnknown: owned by the test, never freed through a count.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IAudioClient)) {
      *out = static_cast<IAudioClient*>(this);
      return S_OK;
    }
    if (iid == __uuidof(IAudioCaptureClient)) {
      *out = static_cast<IAudioCaptureClient*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME, REFERENCE_TIME,
                                       const WAVEFORMATEX* format, LPCGUID) override {
    if (initialised_) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (!format) return E_POINTER;
    if (mode != AUDCLNT_SHAREMODE_SHARED || !(flags & AUDCLNT_STREAMFLAGS_LOOPBACK)) return E_INVALIDARG;
    const bool float_stereo = format->nChannels == 2 && format->wBitsPerSample == 32 &&
                              format->nSamplesPerSec == 48000 && format->nBlockAlign == 8;
    if (!float_stereo) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    initialised_ = true;
    event_driven_ = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
    *frames = 960;
    return initialised_ ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
  }
  HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Start() override {
    if (!initialised_) return AUDCLNT_E_NOT_INITIALIZED;
    if (event_driven_ && !event_) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    if (running_.exchange(true)) return AUDCLNT_E_NOT_STOPPED;
    clock_ = std::thread([this] {
      while (running_.load()) {
        Sleep(10);
        {
          std::lock_guard lock(mutex_);
          available_ += 480;
        }
        if (event_) SetEvent(event_);
      }
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
    running_.store(false);
    if (clock_.joinable()) clock_.join();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
    if (!initialised_) return AUDCLNT_E_NOT_INITIALIZED;
    if (!event_driven_) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    event_ = event;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** out) override {
    if (!initialised_) return AUDCLNT_E_NOT_INITIALIZED;
    if (iid != __uuidof(IAudioCaptureClient)) return E_NOINTERFACE;
    *out = static_cast<IAudioCaptureClient*>(this);
    return S_OK;
  }

  // IAudioCaptureClient: packets of 480 frames of a steady 0.25 / -0.25.
  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*, UINT64*) override {
    std::lock_guard lock(mutex_);
    if (available_ == 0) return AUDCLNT_S_BUFFER_EMPTY;
    packet_.assign(960, 0.0f);
    if (event_driven_) {
      for (std::size_t i = 0; i < packet_.size(); i += 2) {
        packet_[i] = 0.25f;
        packet_[i + 1] = -0.25f;
      }
    }
    *data = reinterpret_cast<BYTE*>(packet_.data());
    *frames = 480;
    *flags = event_driven_ ? 0 : AUDCLNT_BUFFERFLAGS_SILENT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
    std::lock_guard lock(mutex_);
    if (frames > available_) return AUDCLNT_E_INVALID_SIZE;
    available_ -= frames;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
    std::lock_guard lock(mutex_);
    *frames = available_ >= 480 ? 480 : 0;
    return S_OK;
  }

 private:
  bool initialised_ = false;
  bool event_driven_ = false;
  HANDLE event_ = nullptr;
  std::atomic<bool> running_{false};
  std::thread clock_;
  std::mutex mutex_;
  UINT32 available_ = 0;
  std::vector<float> packet_;
};

void records_the_virtual_device() {
  FakeProcessLoopback device;
  auto queue = std::make_shared<talvoro::SampleQueue>();
  talvoro::Flag stop = talvoro::make_flag();
  auto [channel, sender] = talvoro::ReadyChannel::make();
  std::atomic<bool> done{false};
  talvoro::Status status;
  std::thread thread([&, sender = std::move(sender)]() mutable {
    status = talvoro::win32::record_loopback(&device, talvoro::win32::LoopbackDevice::ProcessLoopback, nullptr, stop,
                                             *queue, sender);
    done.store(true);
  });
  check(channel->wait(std::chrono::seconds(2)), "the stream started");
  // Ten packets' worth, however slowly the machine runs them.
  std::vector<float> heard;
  const ULONGLONG began = GetTickCount64();
  while (heard.size() < 2 * 480 * 10 && GetTickCount64() - began < 5000) {
    Sleep(20);
    for (auto chunk = queue->take(4800); !chunk.empty(); chunk = queue->take(4800)) {
      heard.insert(heard.end(), chunk.begin(), chunk.end());
    }
  }
  bool sound = false;
  for (float v : heard) sound = sound || v != 0.0f;
  check(heard.size() >= 2 * 480 * 10, "packets arrived: " + std::to_string(heard.size()) + " samples");
  check(sound, "the target's sound, not silence");
  const ULONGLONG asked = GetTickCount64();
  stop->store(true);
  while (!done.load() && GetTickCount64() - asked < 2000) Sleep(1);
  check(done.load(), "the stop flag ends the recording");
  thread.join();
  check(status.ok(), "no failure: " + (status.ok() ? std::string() : status.error()));
}

}  // namespace

int main() {
  records_the_virtual_device();
  return talvoro::win_check::finish("loopback_check");
}
