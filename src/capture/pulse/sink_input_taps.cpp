#include "capture/pulse/sink_input_taps.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "capture/pulse/clocked_mix.h"
#include "capture/pulse/process_tree.h"
#include "capture/pulse/sound_chains.h"
#include "capture/pulse/tap_retry.h"

namespace talvoro::pulse {
namespace {

constexpr pa_sample_spec sample_spec{PA_SAMPLE_FLOAT32LE, ClockedMix::rate, ClockedMix::channels};
// The server's default record buffering adds far more delay than a call can take.
constexpr pa_usec_t fragment_usec = 10'000;
constexpr int poll_usec = 5'000;

std::string text_of(const pa_proplist* props, const char* key) {
  const char* text = props ? pa_proplist_gets(props, key) : nullptr;
  return text ? text : "";
}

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
    std::string format;
    bool delivered = false;
  };
  // What the server told at the last listing.
  struct Snapshot {
    SoundGraph graph;
    std::map<std::uint32_t, std::string> formats;  // by input
    std::vector<std::uint32_t> recordings;         // source output indices
  };
  bool connect();
  void on_context_state();
  void on_ready_context();
  void refresh();
  void list_done(int eol);
  void on_listed();
  void reconcile();
  std::uint32_t process_of(std::map<std::uint32_t, std::uint32_t>& known, std::uint32_t index,
                           const pa_proplist* props);
  void attach(std::uint32_t input, std::uint32_t sink, const std::string& format);
  void on_stream_state(pa_stream* stream);
  void on_read(pa_stream* stream);
  void detach(std::uint32_t input);

  TapRequest request_;
  ReadySender ready_;
  ClockedMix mix_;
  ProcessTable processes_;
  TapRetry retry_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::map<std::uint32_t, Tap> taps_;
  Snapshot next_, now_;
  std::vector<std::uint32_t> chosen_;
  // Our ids of the processes behind inputs and recordings, learnt once per stream.
  std::map<std::uint32_t, std::uint32_t> input_pids_, output_pids_;
  int listing_ = 0;      // list operations still running
  bool relist_ = false;  // something changed while listing
  std::vector<float> out_;
  ClockedMix::Clock::time_point last_retry_check_{};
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
      [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
        // Any change of the streams or the devices may change which streams are
        // programs' own and which relay: list again.
        static_cast<Taps*>(self)->refresh();
      },
      this);
  // Subscribed before listing, so a stream that appears meanwhile is not missed.
  const auto mask =
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                          PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
  if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) pa_operation_unref(op);
  refresh();
}

std::uint32_t Taps::process_of(std::map<std::uint32_t, std::uint32_t>& known, std::uint32_t index,
                               const pa_proplist* props) {
  auto it = known.find(index);
  if (it != known.end()) return it->second;
  const std::uint32_t pid = processes_.stream_process(text_of(props, PA_PROP_APPLICATION_PROCESS_ID),
                                                      text_of(props, PA_PROP_APPLICATION_PROCESS_BINARY));
  known.emplace(index, pid);
  return pid;
}

void Taps::refresh() {
  if (listing_ > 0) {
    relist_ = true;
    return;
  }
  relist_ = false;
  next_ = Snapshot{};
  const auto start = [&](pa_operation* op) {
    if (!op) {
      if (!listed_) failed_ = true;
      return;
    }
    ++listing_;
    pa_operation_unref(op);
  };
  start(pa_context_get_sink_info_list(
      context_,
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* self = static_cast<Taps*>(data);
        if (eol != 0) return self->list_done(eol);
        self->next_.graph.sinks.push_back({info->index, info->owner_module});
      },
      this));
  start(pa_context_get_source_info_list(
      context_,
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* self = static_cast<Taps*>(data);
        if (eol != 0) return self->list_done(eol);
        self->next_.graph.sources.push_back({info->index, info->monitor_of_sink});
      },
      this));
  start(pa_context_get_sink_input_info_list(
      context_,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        auto* self = static_cast<Taps*>(data);
        if (eol != 0) return self->list_done(eol);
        const std::uint32_t pid = self->process_of(self->input_pids_, info->index, info->proplist);
        self->next_.graph.inputs.push_back(
            {info->index, info->sink, info->owner_module, info->client, pid, self->processes_.job_of(pid)});
        char spec[PA_SAMPLE_SPEC_SNPRINT_MAX];
        pa_sample_spec_snprint(spec, sizeof spec, &info->sample_spec);
        const int encoding = info->format ? static_cast<int>(info->format->encoding) : -1;
        self->next_.formats[info->index] = std::to_string(encoding) + " " + spec;
      },
      this));
  start(pa_context_get_source_output_info_list(
      context_,
      [](pa_context* c, const pa_source_output_info* info, int eol, void* data) {
        auto* self = static_cast<Taps*>(data);
        if (eol != 0) return self->list_done(eol);
        // Our own recordings relay nothing.
        if (info->client != PA_INVALID_INDEX && info->client == pa_context_get_index(c)) return;
        const std::uint32_t pid = self->process_of(self->output_pids_, info->index, info->proplist);
        self->next_.graph.outputs.push_back(
            {info->source, info->owner_module, info->client, pid, self->processes_.job_of(pid)});
        self->next_.recordings.push_back(info->index);
      },
      this));
}

void Taps::list_done(int eol) {
  if (eol < 0 && !listed_) failed_ = true;
  if (--listing_ == 0) on_listed();
}

void Taps::on_listed() {
  now_ = std::move(next_);
  next_ = Snapshot{};
  // Forget what belongs to streams that are gone.
  std::erase_if(input_pids_, [&](const auto& kv) { return !now_.formats.contains(kv.first); });
  std::erase_if(output_pids_, [&](const auto& kv) {
    return std::find(now_.recordings.begin(), now_.recordings.end(), kv.first) == now_.recordings.end();
  });
  retry_.forget_if([&](std::uint32_t input) { return !now_.formats.contains(input); });
  chosen_ = chosen_inputs(now_.graph, [this](std::uint32_t pid) {
    const bool inside = processes_.in_tree(pid, request_.root);
    return request_.exclude ? !inside : inside;
  });
  reconcile();
  if (!listed_) {
    listed_ = true;
    // The clock starts with the recording, so the streams' first samples are now.
    mix_ = ClockedMix(ClockedMix::Clock::now());
    ready_.send();
  }
  if (relist_) refresh();
}

void Taps::reconcile() {
  const auto now = TapRetry::Clock::now();
  last_retry_check_ = now;
  std::vector<std::uint32_t> gone;
  for (const auto& [input, tap] : taps_) {
    const bool kept = std::find(chosen_.begin(), chosen_.end(), input) != chosen_.end();
    const auto in = std::find_if(now_.graph.inputs.begin(), now_.graph.inputs.end(),
                                 [&](const InputNode& n) { return n.index == input; });
    // A moved input: record it on its new sink.
    if (!kept || in == now_.graph.inputs.end() || in->sink != tap.sink) gone.push_back(input);
  }
  for (const std::uint32_t input : gone) detach(input);
  for (const InputNode& in : now_.graph.inputs) {
    if (taps_.contains(in.index)) continue;
    if (std::find(chosen_.begin(), chosen_.end(), in.index) == chosen_.end()) continue;
    const std::string& format = now_.formats[in.index];
    if (retry_.may_try(in.index, in.sink, format, now)) attach(in.index, in.sink, format);
  }
}

void Taps::attach(std::uint32_t input, std::uint32_t sink, const std::string& format) {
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
    retry_.failed(input, sink, format, TapRetry::Clock::now());
    return;
  }
  taps_[input] = Tap{stream, sink, format, false};
}

void Taps::on_stream_state(pa_stream* stream) {
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
  for (auto& [input, tap] : taps_) {
    if (tap.stream != stream) continue;
    const std::uint32_t gone = input;
    // Ended before it gave anything: it may never work, so it waits before the next
    // try unless it moves or changes format.
    if (!tap.delivered) retry_.failed(gone, tap.sink, tap.format, TapRetry::Clock::now());
    detach(gone);
    // Killed because its input moved, or the input itself went: ask which.
    refresh();
    return;
  }
}

void Taps::on_read(pa_stream* stream) {
  Tap* tap = nullptr;
  std::uint32_t input = PA_INVALID_INDEX;
  for (auto& [index, t] : taps_) {
    if (t.stream == stream) {
      input = index;
      tap = &t;
    }
  }
  const auto now = ClockedMix::Clock::now();
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (tap && !tap->delivered) {
      tap->delivered = true;
      retry_.succeeded(input);
    }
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
    // A waiting input whose time has come.
    TapRetry::Clock::time_point due;
    const auto now = TapRetry::Clock::now();
    if (listing_ == 0 && retry_.next_try(due) && now >= due &&
        now - last_retry_check_ >= std::chrono::milliseconds(50)) {
      reconcile();
    }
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
