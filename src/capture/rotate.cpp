#include "capture/rotate.h"

#include <cstring>

namespace talvoro {

SourceImage rotate_image(const SourceImage& image, QuarterTurns turns, std::vector<std::uint8_t>& out) {
  if (turns == QuarterTurns::None) return image;
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  if (!image.data || w == 0 || h == 0 || image.pitch < 4 * w ||
      image.length < (h - 1) * std::size_t{image.pitch} + 4 * w) {
    return {};
  }
  const bool sideways = turns != QuarterTurns::Two;
  const std::size_t out_w = sideways ? h : w;
  const std::size_t out_h = sideways ? w : h;
  out.resize(out_w * out_h * 4);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = image.data + y * image.pitch;
    for (std::size_t x = 0; x < w; ++x) {
      std::size_t tx = 0;
      std::size_t ty = 0;
      switch (turns) {
        case QuarterTurns::One:  // the left column becomes the top row
          tx = h - 1 - y;
          ty = x;
          break;
        case QuarterTurns::Two:
          tx = w - 1 - x;
          ty = h - 1 - y;
          break;
        default:  // Three: the right column becomes the top row
          tx = y;
          ty = w - 1 - x;
          break;
      }
      std::memcpy(out.data() + (ty * out_w + tx) * 4, row + x * 4, 4);
    }
  }
  return SourceImage{out.data(),
                     out.size(),
                     static_cast<std::uint32_t>(out_w),
                     static_cast<std::uint32_t>(out_h),
                     static_cast<std::uint32_t>(out_w * 4),
                     image.order};
}

}  // namespace talvoro
