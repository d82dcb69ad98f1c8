// Loopback sound against fakes of the system that hold what its documentation and
// public reports say of it. The virtual process-loopback device has no mix format
// (GetMixFormat answers E_NOTIMPL), needs an explicit format, an event-driven stream
// must have its event handle before Start, and opened without the event callback it
// initialises fine and then delivers only silence; its packets come every 10 ms and it
// signals the event handle for each. Its activation completes later on a thread of its
// own, takes only an agile completion handler, and has no result before it completes;
// before build 19041 the device does not exist (the sample's "file not found" on
// 1809). An output device's loopback converts to our format only when asked to, and
// delivers no packets while nothing plays on it.
//
// Usage: loopback_check.exe     prints PASS when every case holds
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/win32/agile_object.h"
#include "capture/win32/audio_activation.h"
#include "capture/win32/loopback_client.h"
#include "capture/win32/loopback_target.h"
#include "capture/win32/peak_meter.h"
#include "check.h"
#include "lib/data_dir.h"

namespace {

using Microsoft::WRL::ComPtr;
using talvoro::win_check::check;

constexpr HRESULT e_illegal_method_call = static_cast<HRESULT>(0x8000000E);

// What plays into one stream: a steady level (0 is nothing), and whether its device is gone.
struct Sound {
  std::atomic<float> level{0.0f};
  std::atomic<bool> removed{false};
};

// A COM object of the given interfaces, counted, freed at its last release.
template <class... Interfaces>
class Counted : public Interfaces... {
 public:
  virtual ~Counted() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

template <class T, class... Args>
ComPtr<T> make(Args&&... args) {
  ComPtr<T> out;
  out.Attach(new T(std::forward<Args>(args)...));
  return out;
}

enum class Device {
  ProcessLoopback,  // the virtual device: no mix format, silence unless event-driven
  Output,           // an output device's loopback: its mix is 44.1 kHz, nothing plays, no packets
};

class FakeLoopbackClient final : public Counted<IAudioClient, IAudioCaptureClient> {
 public:
  FakeLoopbackClient(Device device, std::shared_ptr<Sound> sound) : device_(device), sound_(std::move(sound)) {}
  ~FakeLoopbackClient() override { Stop(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IAudioClient)) {
      *out = static_cast<IAudioClient*>(this);
    } else if (iid == __uuidof(IAudioCaptureClient)) {
      *out = static_cast<IAudioCaptureClient*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Counted::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Counted::Release(); }

  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME, REFERENCE_TIME,
                                       const WAVEFORMATEX* format, LPCGUID) override {
    if (sound_->removed.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (initialised_) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (!format) return E_POINTER;
    if (mode != AUDCLNT_SHAREMODE_SHARED || !(flags & AUDCLNT_STREAMFLAGS_LOOPBACK)) return E_INVALIDARG;
    const bool float_stereo = format->nChannels == 2 && format->wBitsPerSample == 32 &&
                              format->nSamplesPerSec == 48000 && format->nBlockAlign == 8;
    if (!float_stereo) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    // The output mixes at 44.1 kHz: another rate only through the system's converter.
    if (device_ == Device::Output && !(flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM)) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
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
  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
    if (device_ == Device::ProcessLoopback) return E_NOTIMPL;
    auto* mix = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
    *mix = WAVEFORMATEX{WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 44100 * 8, 8, 32, 0};
    *format = mix;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Start() override {
    if (sound_->removed.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!initialised_) return AUDCLNT_E_NOT_INITIALIZED;
    if (event_driven_ && !event_) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    if (running_.exchange(true)) return AUDCLNT_E_NOT_STOPPED;
    clock_ = std::thread([this] {
      while (running_.load()) {
        Sleep(10);
        // Nothing playing on an output device: its loopback has no packets at all.
        if (device_ == Device::Output && sound_->level.load() == 0.0f) continue;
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
    AddRef();
    return S_OK;
  }

  // IAudioCaptureClient: packets of 480 frames of a steady level / -level.
  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*, UINT64*) override {
    if (sound_->removed.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    std::lock_guard lock(mutex_);
    if (available_ == 0) return AUDCLNT_S_BUFFER_EMPTY;
    packet_.assign(960, 0.0f);
    const bool heard = device_ == Device::Output || event_driven_;
    const float level = heard ? sound_->level.load() : 0.0f;
    for (std::size_t i = 0; i < packet_.size(); i += 2) {
      packet_[i] = level;
      packet_[i + 1] = -level;
    }
    *data = reinterpret_cast<BYTE*>(packet_.data());
    *frames = 480;
    *flags = level == 0.0f ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
    std::lock_guard lock(mutex_);
    if (frames > available_) return AUDCLNT_E_INVALID_SIZE;
    available_ -= frames;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
    if (sound_->removed.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    std::lock_guard lock(mutex_);
    *frames = available_ >= 480 ? 480 : 0;
    return S_OK;
  }

 private:
  const Device device_;
  const std::shared_ptr<Sound> sound_;
  bool initialised_ = false;
  bool event_driven_ = false;
  HANDLE event_ = nullptr;
  std::atomic<bool> running_{false};
  std::thread clock_;
  std::mutex mutex_;
  UINT32 available_ = 0;
  std::vector<float> packet_;
};

class FakeMeter final : public Counted<talvoro::win32::PeakMeter> {
 public:
  explicit FakeMeter(std::shared_ptr<Sound> sound) : sound_(std::move(sound)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == talvoro::win32::iid_audio_meter_information) {
      *out = static_cast<talvoro::win32::PeakMeter*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Counted::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Counted::Release(); }
  HRESULT STDMETHODCALLTYPE GetPeakValue(float* peak) override {
    if (sound_->removed.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    *peak = sound_->level.load();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMeteringChannelCount(UINT* count) override {
    *count = 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetChannelsPeakValues(UINT32, float*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* mask) override {
    *mask = 0;
    return S_OK;
  }

 private:
  std::shared_ptr<Sound> sound_;
};

// One output device: what plays on it, a fresh loopback client or peak meter per Activate.
class FakeOutputDevice final : public Counted<IMMDevice> {
 public:
  FakeOutputDevice(std::wstring id, std::shared_ptr<Sound> sound) : id_(std::move(id)), sound_(std::move(sound)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMDevice)) {
      *out = static_cast<IMMDevice*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Counted::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Counted::Release(); }
  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
    *out = nullptr;
    if (sound_->removed.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (iid == __uuidof(IAudioClient)) {
      *out = static_cast<IAudioClient*>(new FakeLoopbackClient(Device::Output, sound_));
      return S_OK;
    }
    if (iid == talvoro::win32::iid_audio_meter_information) {
      *out = static_cast<talvoro::win32::PeakMeter*>(new FakeMeter(sound_));
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    const std::size_t bytes = (id_.size() + 1) * sizeof(wchar_t);
    *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*id) return E_OUTOFMEMORY;
    std::memcpy(*id, id_.c_str(), bytes);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    *state = sound_->removed.load() ? DEVICE_STATE_NOTPRESENT : DEVICE_STATE_ACTIVE;
    return S_OK;
  }
  const std::wstring& id() const { return id_; }
  Sound& sound() { return *sound_; }

 private:
  std::wstring id_;
  std::shared_ptr<Sound> sound_;
};

// The output devices: a default one (for every role), callbacks told of changes on a
// thread of the system's, never while the client is inside one of our calls.
class FakeEnumerator final : public Counted<IMMDeviceEnumerator> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMDeviceEnumerator)) {
      *out = static_cast<IMMDeviceEnumerator*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Counted::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Counted::Release(); }
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
    *device = nullptr;
    std::lock_guard lock(mutex_);
    if (flow != eRender || !default_) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    default_.CopyTo(device);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    std::lock_guard lock(mutex_);
    clients_.push_back(client);
    client->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    std::lock_guard lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (*it == client) {
        clients_.erase(it);
        client->Release();
        return S_OK;
      }
    }
    return E_NOTFOUND;
  }
  ~FakeEnumerator() override {
    for (auto* client : clients_) client->Release();
  }

  void add(ComPtr<FakeOutputDevice> device, bool make_default) {
    std::lock_guard lock(mutex_);
    if (make_default) default_ = device;
    devices_.push_back(std::move(device));
  }
  // The person picks another output: what played on the old one now plays on it.
  void switch_default(FakeOutputDevice* next) {
    ComPtr<FakeOutputDevice> old;
    {
      std::lock_guard lock(mutex_);
      old = default_;
      default_ = next;
    }
    const float level = old->sound().level.exchange(0.0f);
    next->sound().level.store(level);
    tell([&](IMMNotificationClient* c) {
      for (ERole role : {eConsole, eMultimedia, eCommunications})
        c->OnDefaultDeviceChanged(eRender, role, next->id().c_str());
    });
  }
  // The old default is unplugged: the system picks `next` as the default.
  void unplug_default(FakeOutputDevice* next) {
    ComPtr<FakeOutputDevice> old;
    {
      std::lock_guard lock(mutex_);
      old = default_;
    }
    old->sound().removed.store(true);
    tell([&](IMMNotificationClient* c) { c->OnDeviceStateChanged(old->id().c_str(), DEVICE_STATE_NOTPRESENT); });
    switch_default(next);
  }
  std::size_t listeners() {
    std::lock_guard lock(mutex_);
    return clients_.size();
  }

 private:
  template <class Fn>
  void tell(Fn fn) {
    std::vector<ComPtr<IMMNotificationClient>> clients;
    {
      std::lock_guard lock(mutex_);
      for (auto* c : clients_) clients.emplace_back(c);
    }
    std::thread([&] {
      for (auto& c : clients) fn(c.Get());
    }).join();
  }

  std::mutex mutex_;
  ComPtr<FakeOutputDevice> default_;
  std::vector<ComPtr<FakeOutputDevice>> devices_;
  std::vector<IMMNotificationClient*> clients_;
};

class FakeActivation final : public Counted<IActivateAudioInterfaceAsyncOperation> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IActivateAudioInterfaceAsyncOperation)) {
      *out = static_cast<IActivateAudioInterfaceAsyncOperation*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Counted::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Counted::Release(); }
  HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* result, IUnknown** activated) override {
    *activated = nullptr;
    std::lock_guard lock(mutex_);
    if (!completed_) return e_illegal_method_call;
    *result = result_;
    if (client_) client_.CopyTo(activated);
    return S_OK;
  }
  void complete(HRESULT result, ComPtr<IUnknown> client) {
    std::lock_guard lock(mutex_);
    result_ = result;
    client_ = std::move(client);
    completed_ = true;
  }

 private:
  std::mutex mutex_;
  bool completed_ = false;
  HRESULT result_ = E_FAIL;
  ComPtr<IUnknown> client_;
};

// A Windows of one build: process loopback exists from 19041; below 20348 its
// exclusion mode may be refused (`exclusion_refused`).
struct FakeWindows {
  std::uint32_t build = 0;
  bool exclusion_refused = false;
  std::shared_ptr<Sound> window_app = std::make_shared<Sound>();  // the shared window's tree
  std::shared_ptr<Sound> all_but_us = std::make_shared<Sound>();  // everything but our tree
  std::shared_ptr<Sound> whole_mix = std::make_shared<Sound>();   // the output, call included
  ComPtr<FakeEnumerator> devices = make<FakeEnumerator>();
  ComPtr<FakeOutputDevice> speakers = make<FakeOutputDevice>(L"{speakers}", whole_mix);
  ComPtr<FakeOutputDevice> headset = make<FakeOutputDevice>(L"{headset}", std::make_shared<Sound>());
  std::vector<std::thread> completions;
  std::atomic<int> activations{0};

  FakeWindows(std::uint32_t b, bool refused) : build(b), exclusion_refused(refused) {
    window_app->level.store(0.25f);
    all_but_us->level.store(0.125f);
    whole_mix->level.store(0.5f);
    devices->add(speakers, true);
    devices->add(headset, false);
  }
  ~FakeWindows() {
    for (auto& t : completions) t.join();
  }

  talvoro::win32::AudioSystem system() {
    talvoro::win32::AudioSystem s;
    s.build = build;
    s.devices = devices;
    s.activate = [this](LPCWSTR device, REFIID iid, PROPVARIANT* params, IActivateAudioInterfaceCompletionHandler* done,
                        IActivateAudioInterfaceAsyncOperation** operation) -> HRESULT {
      *operation = nullptr;
      ++activations;
      if (!done || !params) return E_POINTER;
      // The handler is called on another thread: it must say it is agile.
      ComPtr<IUnknown> agile;
      if (FAILED(
              done->QueryInterface(talvoro::win32::iid_agile_object, reinterpret_cast<void**>(agile.GetAddressOf())))) {
        return e_illegal_method_call;
      }
      if (iid != __uuidof(IAudioClient)) return E_NOINTERFACE;
      HRESULT result = S_OK;
      ComPtr<IUnknown> client;
      talvoro::win32::AudioClientActivationParams p{};
      const bool loopback_path = std::wstring(device) == talvoro::win32::process_loopback_device;
      if (!loopback_path || params->vt != VT_BLOB || params->blob.cbSize != sizeof p || !params->blob.pBlobData) {
        result = E_INVALIDARG;
      } else {
        std::memcpy(&p, params->blob.pBlobData, sizeof p);
        const bool exclude = p.process_loopback_params.process_loopback_mode ==
                             talvoro::win32::ProcessLoopbackMode::ExcludeTargetProcessTree;
        if (build < 19041) {
          result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        } else if (p.activation_type != talvoro::win32::AudioClientActivationType::ProcessLoopback) {
          result = E_INVALIDARG;
        } else if (exclude && exclusion_refused && build < 20348) {
          result = E_INVALIDARG;
        } else {
          auto c = make<FakeLoopbackClient>(Device::ProcessLoopback, exclude ? all_but_us : window_app);
          client = static_cast<IAudioClient*>(c.Get());
        }
      }
      auto op = make<FakeActivation>();
      op.CopyTo(operation);
      ComPtr<IActivateAudioInterfaceCompletionHandler> handler(done);
      completions.emplace_back([op, handler, result, client] {
        Sleep(5);
        op->complete(result, client);
        handler->ActivateCompleted(op.Get());
      });
      return S_OK;
    };
    return s;
  }
};

// The log's lines written since `from` bytes.
std::string log_since(std::uintmax_t from) {
  const auto dir = talvoro::data_dir();
  if (!dir) return {};
  std::ifstream in(*dir / "talvoro-shell.log", std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::uintmax_t log_size() {
  const auto dir = talvoro::data_dir();
  std::error_code ec;
  const auto size = dir ? std::filesystem::file_size(*dir / "talvoro-shell.log", ec) : 0;
  return ec ? 0 : size;
}

// One recording on a thread of its own, as the share runs it.
class Recording {
 public:
  Recording(const talvoro::LoopbackTarget& target, talvoro::win32::AudioSystem system)
      : queue_(std::make_shared<talvoro::SampleQueue>()), stop_(talvoro::make_flag()) {
    auto [channel, sender] = talvoro::ReadyChannel::make();
    channel_ = channel;
    thread_ = std::thread([this, target, system = std::move(system), sender = std::move(sender)]() mutable {
      talvoro::win32::record_target(target, system, stop_, *queue_, sender);
      done_.store(true);
    });
  }
  ~Recording() { end(); }

  bool ready() { return channel_->wait(std::chrono::seconds(2)); }
  // The levels heard (left channel) in the next `samples` samples, or within 3 s.
  void drain() {
    while (!queue_->take(4800).empty()) {
    }
  }
  std::set<float> levels(std::size_t samples) {
    std::set<float> heard;
    std::size_t got = 0;
    const ULONGLONG began = GetTickCount64();
    while (got < samples && GetTickCount64() - began < 3000) {
      Sleep(10);
      for (auto chunk = queue_->take(4800); !chunk.empty(); chunk = queue_->take(4800)) {
        for (std::size_t i = 0; i < chunk.size(); i += 2) heard.insert(chunk[i]);
        got += chunk.size();
      }
    }
    return heard;
  }
  // Ends the recording; false when the stop flag did not end it within 2 s.
  bool end() {
    if (!thread_.joinable()) return true;
    stop_->store(true);
    const ULONGLONG asked = GetTickCount64();
    while (!done_.load() && GetTickCount64() - asked < 2000) Sleep(1);
    const bool ended = done_.load();
    thread_.join();
    return ended;
  }

 private:
  std::shared_ptr<talvoro::SampleQueue> queue_;
  talvoro::Flag stop_;
  std::shared_ptr<talvoro::ReadyChannel> channel_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string levels_text(const std::set<float>& levels) {
  std::string out;
  for (float v : levels) out += (out.empty() ? "" : " ") + std::to_string(v);
  return "[" + out + "]";
}

void records_the_virtual_device() {
  auto playing = std::make_shared<Sound>();
  playing->level.store(0.25f);
  auto device = make<FakeLoopbackClient>(Device::ProcessLoopback, playing);
  auto queue = std::make_shared<talvoro::SampleQueue>();
  talvoro::Flag stop = talvoro::make_flag();
  auto [channel, sender] = talvoro::ReadyChannel::make();
  std::atomic<bool> done{false};
  talvoro::Status status;
  std::thread thread([&, sender = std::move(sender)]() mutable {
    status = talvoro::win32::record_loopback(device.Get(), talvoro::win32::LoopbackDevice::ProcessLoopback, nullptr,
                                             stop, *queue, sender);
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

// Which stream a share records, by build. A monitor share must never carry the whole
// mix (0.5: the call's voices come back as an echo) where process loopback exists.
void the_stream_by_build() {
  enum class Heard { Window, AllButUs, WholeMix, Nothing };
  struct Case {
    std::uint32_t build;
    bool exclude;  // a monitor share
    bool exclusion_refused;
    Heard heard;
    const char* log;  // a part of the log line, or null
  };
  const char* window_mute = "sem loopback de processo neste sistema; janela sem som";
  const char* whole = "sem loopback de processo neste sistema; gravando a saida padrao inteira";
  const char* pc_mute = "compartilhamento sem som do PC (exclusao antes do build 20348)";
  const Case cases[] = {
      {18363, false, false, Heard::Nothing, window_mute}, {18363, true, false, Heard::WholeMix, whole},
      {19041, false, false, Heard::Window, nullptr},      {19041, true, false, Heard::AllButUs, nullptr},
      {19045, false, false, Heard::Window, nullptr},      {19045, true, false, Heard::AllButUs, nullptr},
      {20348, false, false, Heard::Window, nullptr},      {20348, true, false, Heard::AllButUs, nullptr},
      {22631, false, false, Heard::Window, nullptr},      {22631, true, false, Heard::AllButUs, nullptr},
      {19041, true, true, Heard::Nothing, pc_mute},       {19045, true, true, Heard::Nothing, pc_mute},
      {19045, false, true, Heard::Window, nullptr},       {20348, true, true, Heard::AllButUs, nullptr},
  };
  for (const auto& c : cases) {
    const std::string name = "build " + std::to_string(c.build) + (c.exclude ? " monitor" : " window") +
                             (c.exclusion_refused ? " (exclusion refused)" : "");
    FakeWindows windows(c.build, c.exclusion_refused);
    const std::uintmax_t logged = log_size();
    Recording recording(talvoro::LoopbackTarget{4242, c.exclude}, windows.system());
    const bool ready = recording.ready();
    const std::set<float> heard = ready ? recording.levels(4800) : std::set<float>{};
    check(recording.end(), name + ": the stop flag ends the recording");
    const float want = c.heard == Heard::Window     ? 0.25f
                       : c.heard == Heard::AllButUs ? 0.125f
                       : c.heard == Heard::WholeMix ? 0.5f
                                                    : 0.0f;
    if (c.heard == Heard::Nothing) {
      check(!ready, name + ": no sound, the start says so");
    } else {
      check(ready, name + ": recording");
      check(heard == std::set<float>{want}, name + ": heard " + levels_text(heard) + ", want " + std::to_string(want));
    }
    if (c.log) check(log_since(logged).find(c.log) != std::string::npos, name + ": the log says " + c.log);
  }
}

// A whole-output recording (a system without process loopback) goes on when the person
// picks another output, or unplugs the one in use: the old device's loopback then has
// no packets, or fails.
void the_output_changes() {
  for (const bool unplug : {false, true}) {
    const std::string name = unplug ? "the default output unplugged" : "another default output";
    FakeWindows windows(18363, false);
    {
      Recording recording(talvoro::LoopbackTarget{4242, true}, windows.system());
      check(recording.ready(), name + ": recording");
      std::set<float> heard = recording.levels(4800);
      check(heard == std::set<float>{0.5f}, name + ": the output before, heard " + levels_text(heard));
      if (unplug) {
        windows.devices->unplug_default(windows.headset.Get());
      } else {
        windows.devices->switch_default(windows.headset.Get());
      }
      Sleep(50);
      recording.drain();  // what was queued before the change
      heard = recording.levels(4800);
      check(heard == std::set<float>{0.5f}, name + ": the new output, heard " + levels_text(heard));
      check(recording.end(), name + ": the stop flag ends the recording");
    }
    check(windows.devices->listeners() == 0, name + ": no longer listening for device changes");
  }
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  records_the_virtual_device();
  the_stream_by_build();
  the_output_changes();
  return talvoro::win_check::finish("loopback_check");
}
