// Plays a sine tone into the default sink, for the sound tests and measurements.
//   tone_player FREQ [--after MS] [--seconds S] [--amplitude A] [--buffer MS]
// Silence first for MS milliseconds (0 by default), then the tone until S seconds have
// passed or the process is ended. Prints "onset T" when the tone starts: T in
// milliseconds on CLOCK_REALTIME, when its first sample is due out of the sink.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numbers>
#include <string>
#include <vector>

namespace {

double realtime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tone_player FREQ [--after MS] [--seconds S] [--amplitude A] [--buffer MS]\n");
    return 2;
  }
  // Ends with the program that started it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const double freq = std::atof(argv[1]);
  // The buffer: long enough by default that a busy machine does not cut holes into
  // the tone; short for measurements of delay.
  double after_ms = 0, seconds = 0, amplitude = 0.3, buffer_ms = 100;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const double value = std::atof(argv[i + 1]);
    if (opt == "--after") after_ms = value;
    if (opt == "--seconds") seconds = value;
    if (opt == "--amplitude") amplitude = value;
    if (opt == "--buffer") buffer_ms = value;
  }
  constexpr unsigned rate = 48000;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 2};
  // Its onset is told with what is queued before it.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(buffer_ms * 1000), &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  const std::string name = "tone " + std::to_string(static_cast<int>(freq)) + " Hz";
  pa_simple* s =
      pa_simple_new(nullptr, "tone_player", PA_STREAM_PLAYBACK, nullptr, name.c_str(), &spec, nullptr, &attr, &error);
  if (!s) {
    std::fprintf(stderr, "tone_player: %s\n", pa_strerror(error));
    return 1;
  }
  constexpr std::size_t block = 240;  // 5 ms
  std::vector<float> buffer(block * 2);
  const auto silent_frames = static_cast<std::uint64_t>(after_ms * rate / 1000);
  const auto end_frames = seconds > 0 ? silent_frames + static_cast<std::uint64_t>(seconds * rate) : UINT64_MAX;
  std::uint64_t frame = 0;
  bool announced = false;
  while (frame < end_frames) {
    for (std::size_t i = 0; i < block; ++i, ++frame) {
      float v = 0;
      if (frame >= silent_frames) {
        const double t = static_cast<double>(frame - silent_frames) / rate;
        v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * t));
      }
      buffer[2 * i] = buffer[2 * i + 1] = v;
    }
    if (!announced && frame > silent_frames) {
      // The tone's first sample sits behind what is queued already.
      const pa_usec_t queued = pa_simple_get_latency(s, &error);
      const std::uint64_t into_block = block - (frame - silent_frames < block ? frame - silent_frames : block);
      std::printf("onset %.3f\n", realtime_ms() + static_cast<double>(queued) / 1000.0 +
                                      static_cast<double>(into_block) * 1000.0 / rate);
      std::fflush(stdout);
      announced = true;
    }
    if (pa_simple_write(s, buffer.data(), buffer.size() * sizeof(float), &error) < 0) {
      std::fprintf(stderr, "tone_player: %s\n", pa_strerror(error));
      pa_simple_free(s);
      return 1;
    }
  }
  pa_simple_drain(s, &error);
  pa_simple_free(s);
  return 0;
}
