#pragma once
// Shrinking a captured 32-bit picture by an integer factor and encoding it as a
// baseline JPEG: the one path every picture that leaves the program takes.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvoro {

// A read-only 32-bit-per-pixel image, rows `pitch` bytes apart (pitch >= 4 * width
// for a real image). Pixels are blue-first or red-first; the fourth byte's value never
// matters (it may be loaded along with the other three, but never past `length`).
struct SourceImage {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;  // bytes readable from data
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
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
PictureSize scale_to_rgb(const SourceImage& image, std::uint32_t bound, bool swap_red_blue,
                         std::vector<std::uint8_t>& rgb);

// scale_to_rgb, then one baseline 4:2:0 JFIF 1.02 JPEG at `quality` into `jpeg`
// (length reset, capacity kept). False leaves `jpeg` empty: send nothing. `rgb` ends
// up exactly as scale_to_rgb leaves it, also when the encoder fails. The encoder
// state is kept per thread, so concurrent calls on different threads are fine.
// Callers on the video path keep both buffers for their whole run, so in the steady
// state nothing here allocates; only libjpeg's own per-picture working memory (a few
// blocks) is taken from and returned to the C heap inside each call.
bool encode_picture(const SourceImage& image, std::uint32_t bound, bool swap_red_blue, int quality,
                    std::vector<std::uint8_t>& rgb, std::vector<std::uint8_t>& jpeg);

}  // namespace talvoro
