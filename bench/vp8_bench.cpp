// The VP8 video form against the JPEG path on a scrolling 1080p desktop-like picture
// (text, panels, a photo-like corner; four rows further down each picture, as a page
// scrolled at 240 rows a second at 60 pictures a second): CPU time per picture
// (conversion and encode), bytes per picture, the picture's PSNR against the
// source in RGB, after the decoder that the page uses would see it (libvpx's own
// here, libjpeg for the JPEG), and that decode's time per picture. Run by hand:
//   build/vp8_bench [--benchmark_filter=...] [--benchmark_repetitions=N]
// The quality table is printed first (not timed), then the timings.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "capture/encode.h"
#include "capture/vp8_encode.h"
#include "screen.h"

namespace {

using talvoro::Vp8Encoder;
using talvoro::Vp8Settings;

constexpr std::uint32_t scroll_rows = 4;
constexpr std::uint32_t pictures = 240;  // four seconds: the key frame by time is in it
constexpr auto picture_interval = std::chrono::microseconds(16667);

// One tall page; picture i is the 1080 rows starting i * scroll_rows down.
struct Page {
  Frame tall = make_screen(1920, 1080 + scroll_rows * pictures);
  SourceImage picture(std::uint32_t i) const {
    const std::uint32_t top = (i % pictures) * scroll_rows;
    const std::size_t offset = std::size_t{top} * tall.width * 4;
    return {tall.bgrx.data() + offset, std::size_t{tall.width} * 1080 * 4, tall.width, 1080, 4 * tall.width};
  }
};

const Page& page() {
  static const Page p;
  return p;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<std::uint8_t> decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  std::vector<std::uint8_t> rgb(std::size_t{cinfo.output_width} * cinfo.output_height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rgb.data() + std::size_t{cinfo.output_scanline} * cinfo.output_width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return rgb;
}

std::uint8_t clamp(double v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

// BT.601 limited range back to RGB, as a page's decoder shows it.
std::vector<std::uint8_t> to_rgb(const vpx_image_t& img) {
  std::vector<std::uint8_t> rgb(std::size_t{img.d_w} * img.d_h * 3);
  for (unsigned y = 0; y < img.d_h; ++y) {
    for (unsigned x = 0; x < img.d_w; ++x) {
      const double l = 1.164 * (img.planes[0][y * img.stride[0] + x] - 16);
      const double u = img.planes[1][(y / 2) * img.stride[1] + x / 2] - 128;
      const double v = img.planes[2][(y / 2) * img.stride[2] + x / 2] - 128;
      std::uint8_t* o = &rgb[(std::size_t{y} * img.d_w + x) * 3];
      o[0] = clamp(l + 1.596 * v);
      o[1] = clamp(l - 0.392 * u - 0.813 * v);
      o[2] = clamp(l + 2.017 * u);
    }
  }
  return rgb;
}

struct Quality {
  double bytes = 0, key_bytes = 0, psnr = 0, min_psnr = 99;
  double decode_ms = 0;  // libvpx's decode of one picture, one thread: what the page pays
  int keys = 0;
};

Quality jpeg_quality() {
  Quality q;
  talvoro::JpegEncoder encoder;
  std::vector<std::uint8_t> rgb, jpeg;
  for (std::uint32_t i = 0; i < pictures; i += 8) {
    encoder.encode(page().picture(i), talvoro::video_bound, talvoro::video_quality, rgb, jpeg);
    const double p = psnr(decode_jpeg(jpeg), rgb);
    q.bytes += double(jpeg.size());
    q.psnr += p;
    q.min_psnr = std::min(q.min_psnr, p);
    q.keys++;
  }
  q.bytes /= q.keys;
  q.psnr /= q.keys;
  return q;
}

Quality vp8_quality(const Vp8Settings& settings) {
  Quality q;
  Vp8Encoder encoder(settings);
  vpx_codec_ctx_t decoder;
  vpx_codec_dec_init(&decoder, vpx_codec_vp8_dx(), nullptr, 0);
  std::vector<std::uint8_t> rgb, frame;
  const auto start = Vp8Encoder::Clock::time_point{} + std::chrono::hours(1);
  for (std::uint32_t i = 0; i < pictures; ++i) {
    if (!encoder.encode(page().picture(i), talvoro::video_bound, start + i * picture_interval, rgb, frame)) continue;
    const auto decode_start = std::chrono::steady_clock::now();
    vpx_codec_decode(&decoder, frame.data(), static_cast<unsigned>(frame.size()), nullptr, 0);
    q.decode_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - decode_start).count();
    vpx_codec_iter_t iter = nullptr;
    const vpx_image_t* img = vpx_codec_get_frame(&decoder, &iter);
    if (!img) continue;
    const bool key = (frame[0] & 1) == 0;
    if (key) {
      q.key_bytes += double(frame.size());
      q.keys++;
    }
    q.bytes += double(frame.size());
    if (i % 8 == 0) {  // the PSNR of every eighth picture is plenty
      // The encoder leaves `rgb` alone when no shrink is needed: the reference is made here.
      std::vector<std::uint8_t> source;
      talvoro::scale_to_rgb(page().picture(i), talvoro::video_bound, source);
      const double p = psnr(to_rgb(*img), source);
      q.psnr += p;
      q.min_psnr = std::min(q.min_psnr, p);
    }
  }
  vpx_codec_destroy(&decoder);
  q.bytes /= pictures;
  q.decode_ms /= pictures;
  q.psnr /= pictures / 8;
  if (q.keys) q.key_bytes /= q.keys;
  return q;
}

// The alternative to scale_to_rgb then rgb_to_i420 when no shrink is needed: one pass
// from the captured blue-first pixels, same arithmetic. Measured against the two
// passes ("convert"): it saved ~0.4 of ~3.3 ms per 1080p picture here, about 2% of
// the VP8 path, so the two passes stay (they share the JPEG path's shrink and bounds).
void bgra_to_i420_one_pass(const SourceImage& image, std::uint8_t* out) {
  const std::uint32_t w = image.width & ~1u, h = image.height & ~1u, cw = w / 2;
  std::uint8_t* yp = out;
  std::uint8_t* up = yp + std::size_t{w} * h;
  std::uint8_t* vp = up + std::size_t{cw} * (h / 2);
  auto luma = [](int r, int g, int b) {
    return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  };
  auto chroma = [](int cr, int cg, int cb, int r, int g, int b) {
    return static_cast<std::uint8_t>((cr * r + cg * g + cb * b + 4 * (128 * 256 + 128)) >> 10);
  };
  for (std::uint32_t cy = 0; cy < h / 2; ++cy) {
    const std::uint8_t* r0 = image.data + std::size_t{2 * cy} * image.pitch;
    const std::uint8_t* r1 = r0 + image.pitch;
    std::uint8_t* y0 = yp + std::size_t{2 * cy} * w;
    std::uint8_t* y1 = y0 + w;
    for (std::uint32_t cx = 0; cx < cw; ++cx) {
      const std::size_t a = std::size_t{8} * cx, b = a + 4;
      y0[2 * cx] = luma(r0[a + 2], r0[a + 1], r0[a]);
      y0[2 * cx + 1] = luma(r0[b + 2], r0[b + 1], r0[b]);
      y1[2 * cx] = luma(r1[a + 2], r1[a + 1], r1[a]);
      y1[2 * cx + 1] = luma(r1[b + 2], r1[b + 1], r1[b]);
      const int r = r0[a + 2] + r0[b + 2] + r1[a + 2] + r1[b + 2];
      const int g = r0[a + 1] + r0[b + 1] + r1[a + 1] + r1[b + 1];
      const int bl = r0[a] + r0[b] + r1[a] + r1[b];
      up[std::size_t{cy} * cw + cx] = chroma(-38, -74, 112, r, g, bl);
      vp[std::size_t{cy} * cw + cx] = chroma(112, -94, -18, r, g, bl);
    }
  }
}

struct Candidate {
  std::string name;
  Vp8Settings settings;
};

std::vector<Candidate> candidates() {
  std::vector<Candidate> out;
  out.push_back({"default", Vp8Settings{}});
  for (unsigned kbps : {4000u, 8000u, 12000u, 24000u}) {
    Vp8Settings s;
    s.kbps_per_megapixel = kbps;
    out.push_back({"cbr" + std::to_string(kbps), s});
  }
  for (int cpu : {-6, -8, -12}) {
    Vp8Settings s;
    s.cpu_used = cpu;
    out.push_back({"cpu" + std::to_string(cpu), s});
  }
  for (int threshold : {0, 300}) {
    Vp8Settings s;
    s.static_threshold = threshold;
    out.push_back({"static" + std::to_string(threshold), s});
  }
  Vp8Settings two;
  two.threads = 2;
  out.push_back({"threads2", two});
  for (unsigned profile : {1u, 2u, 3u}) {
    Vp8Settings s;
    s.profile = profile;
    out.push_back({"profile" + std::to_string(profile), s});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::vector<Candidate> all = candidates();

  const Quality jq = jpeg_quality();
  std::printf("%-12s %12s %12s %10s %10s %10s\n", "form", "bytes/pic", "key bytes", "PSNR dB", "min PSNR", "decode ms");
  std::printf("%-12s %12.0f %12s %10.2f %10.2f %10s\n", "jpeg_q72", jq.bytes, "-", jq.psnr, jq.min_psnr, "-");
  for (const Candidate& c : all) {
    const Quality q = vp8_quality(c.settings);
    std::printf("%-12s %12.0f %12.0f %10.2f %10.2f %10.2f  (%d key frames)\n", c.name.c_str(), q.bytes, q.key_bytes,
                q.psnr, q.min_psnr, q.decode_ms, q.keys);
  }
  std::fflush(stdout);

  benchmark::RegisterBenchmark("jpeg_q72/scroll", [](benchmark::State& state) {
    talvoro::JpegEncoder encoder;
    std::vector<std::uint8_t> rgb, jpeg;
    std::uint32_t i = 0;
    double bytes = 0;
    for (auto _ : state) {
      encoder.encode(page().picture(i++), talvoro::video_bound, talvoro::video_quality, rgb, jpeg);
      bytes += double(jpeg.size());
    }
    state.counters["bytes"] = bytes / double(state.iterations());
  })->Unit(benchmark::kMillisecond);
  // The conversion's share of the VP8 path's time.
  benchmark::RegisterBenchmark("convert/scroll", [](benchmark::State& state) {
    std::vector<std::uint8_t> rgb, planes(1920 * 1080 * 3 / 2);
    std::uint32_t i = 0;
    for (auto _ : state) {
      const talvoro::PictureSize scaled = talvoro::scale_to_rgb(page().picture(i++), talvoro::video_bound, rgb);
      talvoro::rgb_to_i420(rgb.data(), scaled.width, talvoro::vp8_size(scaled), planes.data());
      benchmark::DoNotOptimize(planes.data());
    }
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("convert_one_pass/scroll", [](benchmark::State& state) {
    std::vector<std::uint8_t> planes(1920 * 1080 * 3 / 2);
    std::uint32_t i = 0;
    for (auto _ : state) {
      bgra_to_i420_one_pass(page().picture(i++), planes.data());
      benchmark::DoNotOptimize(planes.data());
    }
  })->Unit(benchmark::kMillisecond);
  for (const Candidate& c : all) {
    benchmark::RegisterBenchmark(("vp8_" + c.name + "/scroll").c_str(),
                                 [c](benchmark::State& state) {
                                   Vp8Encoder encoder(c.settings);
                                   std::vector<std::uint8_t> rgb, frame;
                                   const auto start = Vp8Encoder::Clock::time_point{} + std::chrono::hours(1);
                                   std::uint32_t i = 0;
                                   double bytes = 0;
                                   for (auto _ : state) {
                                     encoder.encode(page().picture(i), talvoro::video_bound,
                                                    start + i * picture_interval, rgb, frame);
                                     ++i;
                                     bytes += double(frame.size());
                                   }
                                   state.counters["bytes"] = bytes / double(state.iterations());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
