#pragma once
// Desktop duplication may hand over a monitor as 16-bit floats per channel (linear
// scRGB: 1.0 is 80 nits, and an HDR desktop puts its SDR white higher), which the
// encoder, reading 4 bytes per pixel, cannot take. This turns such a picture into
// 8-bit sRGB pixels, with the desktop's SDR white as the picture's white.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/encode.h"

namespace talvoro {

// The value of one IEEE 754 half-precision float.
float half_to_float(std::uint16_t half);

// One linear channel value as an 8-bit sRGB value: the sRGB transfer curve, then
// rounding; below 0 (and NaN) gives 0, above 1 (brighter than white) gives 255.
std::uint8_t linear_to_srgb8(float linear);

class HalfFloatToSrgb {
 public:
  // `white`: the scRGB value shown as white (the desktop's SDR white level / 80 nits).
  explicit HalfFloatToSrgb(float white = 1.0f);
  float white() const { return white_; }
  std::uint8_t operator()(std::uint16_t half) const { return table_[half]; }

  // Converts `height` rows of `width` pixels (red, green, blue, alpha as 16-bit
  // floats, rows `pitch` bytes apart, `length` bytes readable) into red-first 8-bit
  // pixels in `out`, rows 4 * width bytes long. Returns the view of `out`, or an
  // empty view when `length` is too short for the rows described.
  SourceImage convert(const std::uint8_t* data, std::size_t length, std::uint32_t width, std::uint32_t height,
                      std::uint32_t pitch, std::vector<std::uint8_t>& out) const;

 private:
  float white_;
  std::vector<std::uint8_t> table_;  // all 65536 halves
};

}  // namespace talvoro
