#pragma once
// Shrinking a captured 32-bit picture by an integer factor and encoding it as a
// baseline JPEG: the one path every picture that leaves the program takes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace talvoro {

// The byte order of a 32-bit pixel's three colours in memory; the fourth byte's value
// never matters.
enum class PixelOrder { BlueFirst, RedFirst };

// A read-only 32-bit-per-pixel image, rows `pitch` bytes apart (pitch >= 4 * width
// for a real image). The fourth byte of a pixel may be loaded along with the other
// three, but never past `length`.
struct SourceImage {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;  // bytes readable from data
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
  PixelOrder order = PixelOrder::BlueFirst;
};

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool empty() const { return width == 0 || height == 0; }
};

inline constexpr std::uint32_t video_bound = 1920;
inline constexpr std::uint32_t thumbnail_bound = 360;
inline constexpr int video_quality = 72;
inline constexpr int thumbnail_quality = 58;

// Decimates `image` by the smallest integer divisor that brings its longer side
// within `bound` into packed RGB in `rgb` (resized to exactly w*h*3). Returns
// {0,0} and leaves `rgb` untouched when there is no picture to make.
PictureSize scale_to_rgb(const SourceImage& image, std::uint32_t bound, std::vector<std::uint8_t>& rgb);

// The JPEG encoder's state (libjpeg's permanent pool: tables, managers), set up at
// the first picture and kept for the owner's whole run. Used by one thread at a time;
// movable, so an engine can own one.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(JpegEncoder&&) noexcept;
  JpegEncoder& operator=(JpegEncoder&&) noexcept;

  // scale_to_rgb, then one baseline 4:2:0 JFIF 1.02 JPEG at `quality` into `jpeg`
  // (length reset, capacity kept). False leaves `jpeg` empty: send nothing. `rgb`
  // ends up exactly as scale_to_rgb leaves it, also when the encoder fails. Callers
  // on the video path keep both buffers for their whole run, so in the steady state
  // nothing here allocates; only libjpeg's own per-picture working memory (a few
  // blocks) is taken from and returned to the C heap inside each call.
  bool encode(const SourceImage& image, std::uint32_t bound, int quality, std::vector<std::uint8_t>& rgb,
              std::vector<std::uint8_t>& jpeg);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One picture with an encoder of its own, for callers that encode now and then
// (thumbnails); JpegEncoder::encode's contract.
bool encode_picture(const SourceImage& image, std::uint32_t bound, int quality, std::vector<std::uint8_t>& rgb,
                    std::vector<std::uint8_t>& jpeg);

}  // namespace talvoro
