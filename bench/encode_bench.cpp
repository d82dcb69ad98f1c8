// encode_picture against a bare libjpeg-turbo encode of the same pixels with the
// same settings, measured in the same run. The bare encode takes the blue-first
// pixels straight from the frame (no RGB pass) into a preallocated buffer: the
// fastest a plain use of the library gets. Ratios are printed at the end from the
// fastest repetition of each (use --benchmark_repetitions=N on a busy machine).
// All cases are single-threaded, so CPU time is the work done.
#include "capture/encode.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

using talvoro::SourceImage;

struct Frame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgrx;
  SourceImage source() const { return {bgrx.data(), bgrx.size(), width, height, 4 * width}; }
};

// A desktop-like picture, deterministic: title bar, side panel, lines of text-like
// glyphs on a light page, flat boxes, a gradient and a photo-like noisy region.
Frame make_screen(std::uint32_t w, std::uint32_t h) {
  Frame f{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::uint32_t seed = 2024;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 16;
  };
  const std::uint32_t s = w / 1920 ? w / 1920 : 1;  // glyph scale for larger screens
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double fx = double(x) / w, fy = double(y) / h;
      std::uint8_t r = 246, g = 246, b = 246;
      if (fy < 0.035) {
        r = 32, g = 34, b = 40;  // title bar
      } else if (fx < 0.14) {
        r = 230, g = 234, b = 242;  // side panel
        if ((y / (28 * s)) % 2 == 0 && fx > 0.02 && fx < 0.12 && ((x / s) * 7 + (y / s) * 3) % 11 < 4)
          r = 60, g = 64, b = 72;  // menu entries
      } else if (fx > 0.79 && fy < 0.5) {
        r = static_cast<std::uint8_t>(40 + 200 * (fx - 0.79) / 0.21);  // gradient
        g = static_cast<std::uint8_t>(80 + 150 * fy * 2);
        b = 200;
      } else if (fx > 0.79) {
        const std::uint32_t n = next();  // photo-like: smooth shapes plus noise
        const int base = static_cast<int>(120 + 60 * ((x / (9 * s) + y / (13 * s)) % 3));
        r = static_cast<std::uint8_t>(base + int(n & 31) - 16);
        g = static_cast<std::uint8_t>(base - 30 + int((n >> 5) & 31));
        b = static_cast<std::uint8_t>(base - 50 + int((n >> 10) & 31));
      } else if (fy > 0.66) {
        const std::uint32_t box = (x / (160 * s)) % 4;  // flat coloured boxes
        const std::uint8_t colours[4][3] = {{66, 133, 244}, {219, 68, 55}, {244, 180, 0}, {15, 157, 88}};
        if ((y / (12 * s)) % 6 != 0) r = colours[box][0], g = colours[box][1], b = colours[box][2];
      } else {
        // Text: 8x14 cells, a deterministic stroke pattern per glyph, word gaps.
        const std::uint32_t cx = x / (8 * s), cy = y / (18 * s);
        const std::uint32_t gx = (x / s) % 8, gy = (y / s) % 18;
        const std::uint32_t glyph = (cx * 2654435761u + cy * 40503u) >> 7;
        const bool space = glyph % 7 == 0 || gy >= 14 || gx == 7;
        if (!space && ((glyph >> (gx + 3 * (gy % 5))) & 1)) r = 20, g = 22, b = 28;
      }
      std::uint8_t* px = &f.bgrx[(std::size_t{y} * w + x) * 4];
      px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
    }
  }
  return f;
}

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
