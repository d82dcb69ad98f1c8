#pragma once
// The opt-in video forms of a share: each picture as one VP8 frame, or as its raw I420
// planes, in BT.601 limited range at the JPEG path's scaled size with even sides. Built
// where libvpx and libyuv are found; elsewhere both forms are absent and
// vp8_supported() and i420_supported() say so.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/encode.h"

namespace talvoro {

// Whether this build can encode VP8; a share that asks for it gets JPEG when not.
bool vp8_supported();

// Whether this build can send raw I420 pictures; a share that asks for them gets JPEG when not.
bool i420_supported();

// The raw form's header, before the planes: width and height, each a little-endian u16.
inline constexpr std::size_t i420_header_size = 4;

// One picture in the raw form, without its tag: the header, then the Y, U and V planes of
// vp8_size() of the JPEG path's scaled size, each plane's rows with no gap, colours as the
// VP8 form's. `rgb` is the scaled picture's buffer (see Vp8Encoder::encode). False leaves
// `out` empty: nothing to send.
bool i420_picture(const SourceImage& image, std::uint32_t bound, std::vector<std::uint8_t>& rgb,
                  std::vector<std::uint8_t>& out);

// A key frame at least this often, so a page whose decoder failed recovers.
inline constexpr std::chrono::seconds vp8_key_interval{3};

// The JPEG path's scaled size with an odd side cut by one pixel.
PictureSize vp8_size(PictureSize scaled);

// scale_to_rgb's picture as I420 of `size` (each side even, at most the scaled
// size): BT.601 limited range, chroma the mean of each 2x2 block. `rgb` holds the
// scaled picture, rows `rgb_width` pixels apart. The planes are consecutive in `out`.
void rgb_to_i420(const std::uint8_t* rgb, std::uint32_t rgb_width, PictureSize size, std::uint8_t* out);

// How the encoder spends its bits; the defaults are the ones the video path uses
// (chosen in bench/vp8_bench.cpp). Other values exist for the measurements.
struct Vp8Settings {
  int cpu_used = -16;
  int threads = 1;
  // Constant bit rate, its target in kbit/s for one million pixels of picture.
  unsigned kbps_per_megapixel = 16000;
  int min_quantizer = 4;
  int max_quantizer = 56;
  // Macroblocks whose prediction error (sum of squares) stays under this skip their
  // residual: a scrolled or unchanged block then costs almost nothing to code.
  int static_threshold = 100;
  // The bitstream profile (0-3): 1 and up use the simple loop filter and bilinear
  // prediction, 3 also whole-pixel chroma motion; each decodes with less work.
  unsigned profile = 0;
};

// The libvpx encoder's context for one engine's run: made at the first picture and
// made again whenever the picture size changes. Used by one thread at a time; movable.
class Vp8Encoder {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Vp8Encoder(Vp8Settings settings = {});
  ~Vp8Encoder();
  Vp8Encoder(Vp8Encoder&&) noexcept;
  Vp8Encoder& operator=(Vp8Encoder&&) noexcept;

  // Scales (as scale_to_rgb, into `rgb`; a picture that needs no shrink is converted
  // straight from the source and leaves `rgb` alone), converts and encodes one picture taken at
  // `now` into `frame`: exactly the one frame the encoder emits. The frame is a key
  // frame for the first picture, after a size change or a failure, and when
  // vp8_key_interval has passed since the last one. False leaves `frame` empty: send
  // nothing (and the next picture starts from a key frame).
  bool encode(const SourceImage& image, std::uint32_t bound, Clock::time_point now, std::vector<std::uint8_t>& rgb,
              std::vector<std::uint8_t>& frame);
  // The last frame never reached the page: the next one is a key frame.
  void force_key();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace talvoro
