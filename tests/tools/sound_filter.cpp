// A sound filter as desktop equalisers are made: records one sink's monitor and plays
// what it hears into another sink, in one process (two connections, as a recorder and
// a player).
//   sound_filter SOURCE SINK       e.g. sound_filter fx.monitor kit_sink
// Prints "filtering" once both streams run; ends with its parent or a signal.
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};

pa_context* connect(pa_mainloop* loop, const char* name) {
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), name);
  if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || pa_mainloop_iterate(loop, 1, nullptr) < 0) return nullptr;
  }
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: sound_filter SOURCE SINK\n");
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* in = connect(loop, "sound_filter recorder");
  pa_context* out = connect(loop, "sound_filter player");
  if (!in || !out) {
    std::fprintf(stderr, "sound_filter: no sound server\n");
    return 1;
  }
  // Short buffers both ways, as a filter keeps its delay small.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
  pa_stream* record = pa_stream_new(in, "equaliser input", &spec, nullptr);
  pa_stream* play = pa_stream_new(out, "equaliser output", &spec, nullptr);
  if (pa_stream_connect_record(record, argv[1], &attr, PA_STREAM_ADJUST_LATENCY) < 0 ||
      pa_stream_connect_playback(play, argv[2], &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
    std::fprintf(stderr, "sound_filter: %s\n", pa_strerror(pa_context_errno(in)));
    return 1;
  }
  bool announced = false;
  for (;;) {
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return 1;
    const pa_stream_state_t a = pa_stream_get_state(record), b = pa_stream_get_state(play);
    if (!PA_STREAM_IS_GOOD(a) || !PA_STREAM_IS_GOOD(b)) {
      std::fprintf(stderr, "sound_filter: a stream ended\n");
      return 1;
    }
    if (a != PA_STREAM_READY || b != PA_STREAM_READY) continue;
    if (!announced) {
      std::printf("filtering\n");
      std::fflush(stdout);
      announced = true;
    }
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(record, &data, &bytes) == 0 && bytes > 0) {
      // The filter itself: here it passes the sound on unchanged.
      if (data) pa_stream_write(play, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
      pa_stream_drop(record);
    }
  }
}
