// encode_picture against a bare libjpeg-turbo encode of the same pixels with the
// same settings, measured in the same run. The bare encode takes the blue-first
// pixels straight from the frame (no RGB pass) into a preallocated buffer: the
// fastest a plain use of the library gets. Ratios are printed at the end from the
// fastest repetition of each (use --benchmark_repetitions=N on a busy machine).
// All cases are single-threaded, so CPU time is the work done.
#include "capture/encode.h"
#include "screen.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

// Top-left pixel of each d x d block, still blue-first: the bare encode's input
// for the shrunk cases, prepared outside the timing.
Frame decimate(const Frame& in, std::uint32_t d) {
  Frame out{in.width / d, in.height / d, {}};
  out.bgrx.resize(std::size_t{out.width} * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x)
      for (int c = 0; c < 4; ++c)
        out.bgrx[(std::size_t{y} * out.width + x) * 4 + c] = in.bgrx[(std::size_t{d} * y * in.width + d * x) * 4 + c];
  return out;
}

class BareEncoder {
 public:
  BareEncoder() {
    cinfo_.err = jpeg_std_error(&err_);
    jpeg_create_compress(&cinfo_);
    buffer_.resize(8 << 20);
  }
  ~BareEncoder() { jpeg_destroy_compress(&cinfo_); }
  const std::uint8_t* data() const { return buffer_.data(); }

  std::size_t encode(const Frame& f, int quality) {
    rows_.resize(f.height);
    for (std::uint32_t y = 0; y < f.height; ++y)
      rows_[y] = const_cast<std::uint8_t*>(f.bgrx.data()) + std::size_t{y} * f.width * 4;
    unsigned char* out = buffer_.data();
    unsigned long size = buffer_.size();
    jpeg_mem_dest(&cinfo_, &out, &size);
    cinfo_.image_width = f.width;
    cinfo_.image_height = f.height;
    cinfo_.input_components = 4;
    cinfo_.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo_);
    jpeg_set_quality(&cinfo_, quality, TRUE);
    cinfo_.JFIF_major_version = 1;
    cinfo_.JFIF_minor_version = 2;
    jpeg_start_compress(&cinfo_, TRUE);
    jpeg_write_scanlines(&cinfo_, rows_.data(), f.height);
    jpeg_finish_compress(&cinfo_);
    return size;
  }

 private:
  jpeg_compress_struct cinfo_{};
  jpeg_error_mgr err_{};
  std::vector<std::uint8_t> buffer_;
  std::vector<JSAMPROW> rows_;
};

struct Case {
  const char* name;
  const Frame* frame;
  std::uint32_t bound;
  int quality;
  Frame anchor_input;  // what the bare encode sees: the already shrunk picture
};

// Fastest CPU time per benchmark name, for the ratio lines. CPU time, because the
// machine is shared and wall time would count other programs' turns too.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double t = run.GetAdjustedCPUTime();
      auto [it, fresh] = best.emplace(run.run_name.function_name, t);
      if (!fresh && t < it->second) it->second = t;
    }
  }
  std::map<std::string, double> best;
};

}  // namespace

int main(int argc, char** argv) {
  const Frame hd = make_screen(1920, 1080);
  const Frame uhd = make_screen(3840, 2160);
  std::vector<Case> cases;
  cases.push_back({"1920x1080_q72", &hd, talvoro::video_bound, talvoro::video_quality, hd});
  cases.push_back({"3840x2160_q72", &uhd, talvoro::video_bound, talvoro::video_quality, decimate(uhd, 2)});
  cases.push_back({"thumb_320x180_q58", &hd, talvoro::thumbnail_bound, talvoro::thumbnail_quality, decimate(hd, 6)});

  for (const Case& c : cases) {
    benchmark::RegisterBenchmark((std::string("encode_picture/") + c.name).c_str(), [&c](benchmark::State& state) {
      talvoro::JpegEncoder encoder;         // kept, as a FrameHandler does
      std::vector<std::uint8_t> rgb, jpeg;  // reused, as an engine does
      for (auto _ : state) {
        encoder.encode(c.frame->source(), c.bound, c.quality, rgb, jpeg);
        benchmark::DoNotOptimize(jpeg.data());
      }
      state.counters["jpeg_bytes"] = double(jpeg.size());
    })->Unit(benchmark::kMicrosecond);
    // The scaling share of encode_picture's time, for reading the ratio.
    benchmark::RegisterBenchmark((std::string("scale_to_rgb/") + c.name).c_str(), [&c](benchmark::State& state) {
      std::vector<std::uint8_t> rgb;
      for (auto _ : state) {
        talvoro::scale_to_rgb(c.frame->source(), c.bound, rgb);
        benchmark::DoNotOptimize(rgb.data());
      }
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("bare_libjpeg/") + c.name).c_str(), [&c](benchmark::State& state) {
      BareEncoder bare;
      std::size_t size = 0;
      for (auto _ : state) {
        size = bare.encode(c.anchor_input, c.quality);
        benchmark::DoNotOptimize(size);
      }
      state.counters["jpeg_bytes"] = double(size);
    })->Unit(benchmark::kMicrosecond);
  }

  // Same pixels and settings must give the same stream, or the ratio compares different work.
  for (const Case& c : cases) {
    std::vector<std::uint8_t> rgb, jpeg;
    talvoro::encode_picture(c.frame->source(), c.bound, c.quality, rgb, jpeg);
    BareEncoder bare;
    const std::size_t size = bare.encode(c.anchor_input, c.quality);
    const bool same = size == jpeg.size() && std::memcmp(bare.data(), jpeg.data(), size) == 0;
    std::printf("%-20s %zu bytes, %s bare libjpeg's stream\n", c.name, jpeg.size(),
                same ? "identical to" : "DIFFERENT from");
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const Case& c : cases) {
    const auto ours = reporter.best.find(std::string("encode_picture/") + c.name);
    const auto bare = reporter.best.find(std::string("bare_libjpeg/") + c.name);
    if (ours == reporter.best.end() || bare == reporter.best.end()) continue;
    std::printf("ratio %-20s encode_picture %9.1f us / bare libjpeg %9.1f us = %.3f\n", c.name, ours->second,
                bare->second, ours->second / bare->second);
  }
  return 0;
}
