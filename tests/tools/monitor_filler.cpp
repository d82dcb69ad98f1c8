// Fills a source with idle recordings until the server takes no more (PulseAudio takes
// 256 a source), so that every further recording of it fails: a stream that can never
// be recorded, as a passthrough stream is on some servers.
//   monitor_filler SOURCE
// Prints "full N" once the source is full and holds the recordings until ended; prints
// "unlimited" and ends with 3 when the server took 300 (PipeWire sets no bound).
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: monitor_filler SOURCE\n");
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "monitor_filler");
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || pa_mainloop_iterate(loop, 1, nullptr) < 0) return 1;
  }
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 8000, 1};
  std::vector<pa_stream*> streams;
  for (;;) {
    if (streams.size() == 300) {
      std::printf("unlimited\n");
      return 3;
    }
    pa_stream* s = pa_stream_new(context, "filler", &spec, nullptr);
    if (!s || pa_stream_connect_record(s, argv[1], nullptr, PA_STREAM_START_CORKED) < 0) return 1;
    while (pa_stream_get_state(s) == PA_STREAM_CREATING) {
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return 1;
    }
    if (pa_stream_get_state(s) != PA_STREAM_READY) {
      pa_stream_unref(s);
      break;
    }
    streams.push_back(s);
  }
  if (streams.empty()) return 1;
  std::printf("full %zu\n", streams.size());
  std::fflush(stdout);
  for (;;) {
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return 1;
  }
}
