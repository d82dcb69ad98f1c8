#include "capture/pulse/sink_input_taps.h"

#include <pulse/pulseaudio.h>

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "capture/pulse/clocked_mix.h"
#include "capture/pulse/process_tree.h"

namespace talvoro::pulse {
namespace {

constexpr pa_sample_spec sample_spec{PA_SAMPLE_FLOAT32LE, ClockedMix::rate, ClockedMix::channels};
// The server's default record buffering adds far more delay than a call can take.
constexpr pa_usec_t fragment_usec = 10'000;
constexpr int poll_usec = 5'000;

class Taps {
 public:
  Taps(const TapRequest& request, ReadySender ready)
      : request_(request), ready_(std::move(ready)), mix_(ClockedMix::Clock::now()) {}
  ~Taps();
  Taps(const Taps&) = delete;
  Taps& operator=(const Taps&) = delete;

  void run();

 private:
  struct Tap {
    pa_stream* stream = nullptr;
    std::uint32_t sink = PA_INVALID_INDEX;
  };
  bool connect();
  void on_context_state();
  void on_ready_context();
  void on_event(pa_subscription_event_type_t type, std::uint32_t index);
  void on_input(const pa_sink_input_info& info);
  void attach(std::uint32_t input, std::uint32_t sink);
  void on_stream_state(pa_stream* stream);
  void on_read(pa_stream* stream);
  void detach(std::uint32_t input);
  void query_input(std::uint32_t input);
  bool wanted(const pa_sink_input_info& info) const;

  TapRequest request_;
  ReadySender ready_;
  ClockedMix mix_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::map<std::uint32_t, Tap> taps_;
  std::vector<float> out_;
  bool listed_ = false;
  bool failed_ = false;
};

Taps::~Taps() {
  for (auto& [input, tap] : taps_) {
    pa_stream_set_state_callback(tap.stream, nullptr, nullptr);
    pa_stream_set_read_callback(tap.stream, nullptr, nullptr);
    pa_stream_disconnect(tap.stream);
    pa_stream_unref(tap.stream);
  }
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

bool Taps::connect() {
  loop_ = pa_mainloop_new();
  if (!loop_) return false;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Talvoro");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "talvoro");
  context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Talvoro", props);
  pa_proplist_free(props);
  if (!context_) return false;
  pa_context_set_state_callback(
      context_, [](pa_context*, void* self) { static_cast<Taps*>(self)->on_context_state(); }, this);
  // Never start a server of our own: with none running, the share has no sound.
  return pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

void Taps::on_context_state() {
  switch (pa_context_get_state(context_)) {
    case PA_CONTEXT_READY:
      on_ready_context();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      failed_ = true;
      break;
    default:
      break;
  }
}

void Taps::on_ready_context() {
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
        static_cast<Taps*>(self)->on_event(type, index);
      },
      this);
  // Subscribed before listing, so an input that appears meanwhile is not missed.
  if (pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) {
    pa_operation_unref(op);
  }
  pa_operation* op = pa_context_get_sink_input_info_list(
      context_,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        auto* self = static_cast<Taps*>(data);
        if (eol < 0) {
          self->failed_ = true;
        } else if (eol > 0) {
          self->listed_ = true;
          // The clock starts with the recording, so the stream's first samples are now.
          self->mix_ = ClockedMix(ClockedMix::Clock::now());
          self->ready_.send();
        } else if (info) {
          self->on_input(*info);
        }
      },
      this);
  if (!op) {
    failed_ = true;
    return;
  }
  pa_operation_unref(op);
}

void Taps::on_event(pa_subscription_event_type_t type, std::uint32_t index) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
    detach(index);
  } else {
    // New, or changed: it may have moved to another sink.
    query_input(index);
  }
}

void Taps::query_input(std::uint32_t input) {
  pa_operation* op = pa_context_get_sink_input_info(
      context_, input,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* self) {
        if (eol == 0 && info) static_cast<Taps*>(self)->on_input(*info);
      },
      this);
  if (op) pa_operation_unref(op);
}

bool Taps::wanted(const pa_sink_input_info& info) const {
  const char* text = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  std::uint32_t pid = 0;
  if (text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && value <= 0xFFFFFFFFul) pid = static_cast<std::uint32_t>(value);
  }
  const bool inside = in_process_tree(pid, request_.root);
  return request_.exclude ? !inside : inside;
}

void Taps::on_input(const pa_sink_input_info& info) {
  if (!wanted(info)) {
    detach(info.index);
    return;
  }
  auto it = taps_.find(info.index);
  if (it != taps_.end() && it->second.sink == info.sink) return;
  detach(info.index);
  attach(info.index, info.sink);
}

void Taps::attach(std::uint32_t input, std::uint32_t sink) {
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_stream* stream = pa_stream_new(context_, "talvoro-som", &sample_spec, &map);
  if (!stream) return;
  pa_stream_set_monitor_stream(stream, input);
  pa_stream_set_read_callback(
      stream, [](pa_stream* s, std::size_t, void* self) { static_cast<Taps*>(self)->on_read(s); }, this);
  pa_stream_set_state_callback(
      stream, [](pa_stream* s, void* self) { static_cast<Taps*>(self)->on_stream_state(s); }, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_usec, &sample_spec));
  // A moved input ends its monitor stream rather than dragging it along; the change
  // event attaches a new one on the input's new sink. No source named: the server
  // takes the monitor of the input's own sink (PipeWire's pulse server left some
  // streams empty when the monitor source was named).
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(stream, nullptr, &attr, flags) < 0) {
    pa_stream_unref(stream);
    return;
  }
  taps_[input] = Tap{stream, sink};
}

void Taps::on_stream_state(pa_stream* stream) {
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
  for (auto& [input, tap] : taps_) {
    if (tap.stream != stream) continue;
    const std::uint32_t gone = input;
    detach(gone);
    // Killed because its input moved, or the input itself went: ask which.
    query_input(gone);
    return;
  }
}

void Taps::on_read(pa_stream* stream) {
  std::uint32_t input = PA_INVALID_INDEX;
  for (const auto& [index, tap] : taps_) {
    if (tap.stream == stream) input = index;
  }
  const auto now = ClockedMix::Clock::now();
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    const std::size_t count = bytes / sizeof(float);
    if (input != PA_INVALID_INDEX && listed_) {
      if (data) {
        mix_.add(input, static_cast<const float*>(data), count, now);
      } else {
        // A hole in the recording: silence of its length.
        const std::vector<float> silence(count, 0.0f);
        mix_.add(input, silence.data(), count, now);
      }
    }
    pa_stream_drop(stream);
  }
}

void Taps::detach(std::uint32_t input) {
  auto it = taps_.find(input);
  if (it == taps_.end()) return;
  pa_stream* stream = it->second.stream;
  taps_.erase(it);
  mix_.remove(input);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void Taps::run() {
  if (!connect()) return;
  while (!request_.stop->load() && !failed_) {
    if (pa_mainloop_prepare(loop_, poll_usec) < 0 || pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
      return;
    }
    if (!listed_) continue;
    out_.clear();
    mix_.mix_until(ClockedMix::Clock::now(), out_);
    if (!out_.empty()) request_.queue->push(out_.data(), out_.size());
  }
}

}  // namespace

void run_taps(const TapRequest& request, ReadySender ready) {
  Taps taps(request, std::move(ready));
  taps.run();
  // Ending on an error, or never having started, drops the ready sender here: the
  // waiting session reads that as no sound.
}

}  // namespace talvoro::pulse
