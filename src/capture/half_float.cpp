/*
 * Turns rows of 16-bit float pixels into 8-bit sRGB through a table built once, in the
 * constructor. Each possible half is decoded, divided by the white level and put through the sRGB
 * curve there, so converting a picture does no float arithmetic. The result is a view into the
 * caller's buffer and holds as long as that buffer is left alone.
 */
#include "capture/half_float.h"

#include <cmath>

namespace talvoro {
namespace {

std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));  // little-endian, as the GPU lays it out
}

}  // namespace

float half_to_float(std::uint16_t half) {
  const std::uint32_t sign = (half >> 15) & 1u;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  const std::uint32_t mantissa = half & 0x3FFu;
  float magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(static_cast<float>(mantissa), -24);  // zero and subnormals
  } else if (exponent == 31) {
    magnitude = mantissa ? std::nanf("") : INFINITY;
  } else {
    // The implied leading bit joins the mantissa as 1024, hence 25 rather than the bias of 15:
    // 0x3C00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.0.
    magnitude = std::ldexp(static_cast<float>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
  }
  return sign ? -magnitude : magnitude;
}

std::uint8_t linear_to_srgb8(float linear) {
  if (!(linear > 0.0f)) return 0;  // also NaN
  if (linear >= 1.0f) return 255;
  const float encoded = linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
  return static_cast<std::uint8_t>(std::lround(encoded * 255.0f));
}

HalfFloatToSrgb::HalfFloatToSrgb(float white) : white_(white > 0.0f ? white : 1.0f), table_(65536) {
  // A table makes a 4K monitor cheap: one look-up per channel.
  for (std::uint32_t h = 0; h < table_.size(); ++h) {
    // With white at 2.5, the half 0x4100 (2.5) becomes 1.0 and so 255; brighter values clip there
    // too.
    table_[h] = linear_to_srgb8(half_to_float(static_cast<std::uint16_t>(h)) / white_);
  }
}

SourceImage HalfFloatToSrgb::convert(const std::uint8_t* data, std::size_t length, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t pitch, std::vector<std::uint8_t>& out) const {
  const std::size_t row_bytes = std::size_t{width} * 8;
  // The last row may lack its padding, so it counts as row_bytes, not pitch. Testing height for
  // zero first keeps height - 1 from wrapping.
  if (!data || width == 0 || height == 0 || pitch < row_bytes ||
      length < std::size_t{pitch} * (height - 1) + row_bytes) {
    return SourceImage{};
  }
  out.resize(std::size_t{width} * 4 * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = data + std::size_t{y} * pitch;
    std::uint8_t* dst = out.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, src += 8, dst += 4) {
      dst[0] = table_[load16(src)];
      dst[1] = table_[load16(src + 2)];
      dst[2] = table_[load16(src + 4)];
      dst[3] = 255;
    }
  }
  return SourceImage{out.data(), out.size(), width, height, width * 4, PixelOrder::RedFirst};
}

}  // namespace talvoro
