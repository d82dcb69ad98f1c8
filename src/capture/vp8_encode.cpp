#include "capture/vp8_encode.h"

#include <algorithm>

#include <libyuv/convert.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

namespace talvoro {
namespace {

// BT.601 limited range in 8-bit fixed point: the only colour space a VP8 stream
// carries, so what every decoder assumes.
inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
// From the sums of a 2x2 block's colours, so the mean is taken once; the offset keeps
// the sum positive so the shift rounds like the luma's.
inline std::uint8_t chroma(int cr, int cg, int cb, int r, int g, int b) {
  return static_cast<std::uint8_t>((cr * r + cg * g + cb * b + 4 * (128 * 256 + 128)) >> 10);
}

// The picture as it is, with no shrink and whole readable rows: libyuv converts it in one
// SIMD pass (BT.601 limited range, chroma the mean of each 2x2 block, as rgb_to_i420).
bool fits_unscaled(const SourceImage& image, std::uint32_t bound) {
  if (!image.data || image.width < 2 || image.height < 2) return false;
  if (std::max(image.width, image.height) > bound || image.pitch / 4 < image.width) return false;
  return image.length / image.pitch >= image.height;
}

bool convert_unscaled(const SourceImage& image, PictureSize size, std::uint8_t* out) {
  std::uint8_t* y = out;
  std::uint8_t* u = y + std::size_t{size.width} * size.height;
  std::uint8_t* v = u + std::size_t{size.width / 2} * (size.height / 2);
  const int pitch = static_cast<int>(image.pitch);
  const int w = static_cast<int>(size.width);
  const int h = static_cast<int>(size.height);
  // libyuv names pixels by their 32-bit value: its "ARGB" is blue first in memory.
  const auto convert = image.order == PixelOrder::BlueFirst ? libyuv::ARGBToI420 : libyuv::ABGRToI420;
  return convert(image.data, pitch, y, w, u, w / 2, v, w / 2, w, h) == 0;
}

}  // namespace

bool vp8_supported() { return true; }
bool i420_supported() { return true; }

PictureSize vp8_size(PictureSize scaled) { return {scaled.width & ~1u, scaled.height & ~1u}; }

namespace {

// The picture's planes into `out` from `offset` on, `out` sized to hold them; their size,
// empty when there is no picture.
PictureSize convert_to_i420(const SourceImage& image, std::uint32_t bound, std::vector<std::uint8_t>& rgb,
                            std::vector<std::uint8_t>& out, std::size_t offset) {
  const bool unscaled = fits_unscaled(image, bound);
  const PictureSize scaled = unscaled ? PictureSize{image.width, image.height} : scale_to_rgb(image, bound, rgb);
  const PictureSize size = vp8_size(scaled);
  if (size.empty()) return {};
  out.resize(offset + std::size_t{size.width} * size.height * 3 / 2);
  if (unscaled) {
    if (!convert_unscaled(image, size, out.data() + offset)) return {};
  } else {
    rgb_to_i420(rgb.data(), scaled.width, size, out.data() + offset);
  }
  return size;
}

}  // namespace

bool i420_picture(const SourceImage& image, std::uint32_t bound, std::vector<std::uint8_t>& rgb,
                  std::vector<std::uint8_t>& out) {
  const PictureSize size = convert_to_i420(image, bound, rgb, out, i420_header_size);
  if (size.empty()) {
    out.clear();
    return false;
  }
  out[0] = static_cast<std::uint8_t>(size.width);
  out[1] = static_cast<std::uint8_t>(size.width >> 8);
  out[2] = static_cast<std::uint8_t>(size.height);
  out[3] = static_cast<std::uint8_t>(size.height >> 8);
  return true;
}

void rgb_to_i420(const std::uint8_t* rgb, std::uint32_t rgb_width, PictureSize size, std::uint8_t* out) {
  const std::uint32_t w = size.width;
  const std::uint32_t h = size.height;
  const std::uint32_t cw = w / 2;
  std::uint8_t* y_plane = out;
  std::uint8_t* u_plane = y_plane + std::size_t{w} * h;
  std::uint8_t* v_plane = u_plane + std::size_t{cw} * (h / 2);
  const std::size_t stride = std::size_t{rgb_width} * 3;
  for (std::uint32_t cy = 0; cy < h / 2; ++cy) {
    const std::uint8_t* r0 = rgb + std::size_t{2 * cy} * stride;
    const std::uint8_t* r1 = r0 + stride;
    std::uint8_t* y0 = y_plane + std::size_t{2 * cy} * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* uo = u_plane + std::size_t{cy} * cw;
    std::uint8_t* vo = v_plane + std::size_t{cy} * cw;
    for (std::uint32_t cx = 0; cx < cw; ++cx) {
      const std::size_t a = std::size_t{6} * cx;
      const std::size_t b = a + 3;
      y0[2 * cx] = luma(r0[a], r0[a + 1], r0[a + 2]);
      y0[2 * cx + 1] = luma(r0[b], r0[b + 1], r0[b + 2]);
      y1[2 * cx] = luma(r1[a], r1[a + 1], r1[a + 2]);
      y1[2 * cx + 1] = luma(r1[b], r1[b + 1], r1[b + 2]);
      const int r = r0[a] + r0[b] + r1[a] + r1[b];
      const int g = r0[a + 1] + r0[b + 1] + r1[a + 1] + r1[b + 1];
      const int bl = r0[a + 2] + r0[b + 2] + r1[a + 2] + r1[b + 2];
      uo[cx] = chroma(-38, -74, 112, r, g, bl);
      vo[cx] = chroma(112, -94, -18, r, g, bl);
    }
  }
}

struct Vp8Encoder::State {
  Vp8Settings settings;
  vpx_codec_ctx_t codec{};
  bool open = false;
  PictureSize size;
  std::vector<std::uint8_t> planes;
  Clock::time_point first{};
  Clock::time_point last_key{};
  vpx_codec_pts_t last_pts = -1;
  bool key_due = true;

  explicit State(Vp8Settings s) : settings(s) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { close(); }

  void close() {
    if (open) vpx_codec_destroy(&codec);
    open = false;
  }

  bool start(PictureSize new_size) {
    close();
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return false;
    cfg.g_w = new_size.width;
    cfg.g_h = new_size.height;
    cfg.g_timebase = {1, 1000};  // pts in milliseconds of the engine's clock
    cfg.g_threads = static_cast<unsigned>(settings.threads);
    cfg.g_profile = settings.profile;
    cfg.g_lag_in_frames = 0;
    cfg.g_error_resilient = 0;
    cfg.g_pass = VPX_RC_ONE_PASS;
    // Every picture is coded: a skipped one would leave the page a picture behind.
    cfg.rc_dropframe_thresh = 0;
    cfg.rc_resize_allowed = 0;
    cfg.rc_min_quantizer = static_cast<unsigned>(settings.min_quantizer);
    cfg.rc_max_quantizer = static_cast<unsigned>(settings.max_quantizer);
    const double megapixels = double(new_size.width) * new_size.height / 1e6;
    cfg.rc_target_bitrate = std::max(500u, static_cast<unsigned>(settings.kbps_per_megapixel * megapixels));
    cfg.rc_end_usage = VPX_CBR;
    // Key frames come by time and by size from here, never by the library's count.
    cfg.kf_mode = VPX_KF_DISABLED;
    if (vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return false;
    open = true;
    const bool controlled = vpx_codec_control(&codec, VP8E_SET_CPUUSED, settings.cpu_used) == VPX_CODEC_OK &&
                            vpx_codec_control(&codec, VP8E_SET_SCREEN_CONTENT_MODE, 1) == VPX_CODEC_OK &&
                            vpx_codec_control(&codec, VP8E_SET_NOISE_SENSITIVITY, 0) == VPX_CODEC_OK &&
                            vpx_codec_control(&codec, VP8E_SET_STATIC_THRESHOLD,
                                              static_cast<unsigned>(settings.static_threshold)) == VPX_CODEC_OK;
    if (!controlled) {
      close();
      return false;
    }
    size = new_size;
    return true;
  }
};

Vp8Encoder::Vp8Encoder(Vp8Settings settings) : state_(std::make_unique<State>(settings)) {}
Vp8Encoder::~Vp8Encoder() = default;
Vp8Encoder::Vp8Encoder(Vp8Encoder&&) noexcept = default;
Vp8Encoder& Vp8Encoder::operator=(Vp8Encoder&&) noexcept = default;

void Vp8Encoder::force_key() { state_->key_due = true; }

bool Vp8Encoder::encode(const SourceImage& image, std::uint32_t bound, Clock::time_point now,
                        std::vector<std::uint8_t>& rgb, std::vector<std::uint8_t>& frame) {
  frame.clear();
  State& s = *state_;
  const PictureSize size = convert_to_i420(image, bound, rgb, s.planes, 0);
  if (size.empty()) return false;
  if (!s.open || size.width != s.size.width || size.height != s.size.height) {
    // A new context's first frame is a key frame; the clock restarts with it.
    if (!s.start(size)) return false;
    s.first = now;
    s.last_pts = -1;
    s.key_due = true;
  }

  vpx_image_t img;
  if (!vpx_img_wrap(&img, VPX_IMG_FMT_I420, size.width, size.height, 1, s.planes.data())) return false;
  const bool key = s.key_due || now - s.last_key >= vp8_key_interval;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.first).count();
  // Strictly rising, whatever the clock says.
  const vpx_codec_pts_t pts = std::max<vpx_codec_pts_t>(s.last_pts + 1, elapsed);
  const unsigned long duration = s.last_pts < 0 ? 16 : static_cast<unsigned long>(pts - s.last_pts);
  if (vpx_codec_encode(&s.codec, &img, pts, duration, key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    s.key_due = true;
    return false;
  }
  s.last_pts = pts;
  vpx_codec_iter_t iter = nullptr;
  bool made_key = false;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&s.codec, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    // With no lag there is one frame per picture; a second would be a library
    // change, and the page must get whole frames only, so it ends this picture.
    if (!frame.empty()) {
      frame.clear();
      s.key_due = true;
      return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
    frame.assign(bytes, bytes + pkt->data.frame.sz);
    made_key = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
  }
  if (frame.empty()) {
    s.key_due = true;
    return false;
  }
  if (made_key) {
    s.last_key = now;
    s.key_due = false;
  }
  return true;
}

}  // namespace talvoro
