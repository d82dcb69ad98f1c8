// The build without libvpx and libyuv (the Windows cross build): no VP8 and no raw
// I420, so a share that asks for either gets JPEG.
#include "capture/vp8_encode.h"

namespace talvoro {

bool vp8_supported() { return false; }
bool i420_supported() { return false; }

bool i420_picture(const SourceImage&, std::uint32_t, std::vector<std::uint8_t>&, std::vector<std::uint8_t>& out) {
  out.clear();
  return false;
}

struct Vp8Encoder::State {};

Vp8Encoder::Vp8Encoder(Vp8Settings) {}
Vp8Encoder::~Vp8Encoder() = default;
Vp8Encoder::Vp8Encoder(Vp8Encoder&&) noexcept = default;
Vp8Encoder& Vp8Encoder::operator=(Vp8Encoder&&) noexcept = default;

void Vp8Encoder::force_key() {}

bool Vp8Encoder::encode(const SourceImage&, std::uint32_t, Clock::time_point, std::vector<std::uint8_t>&,
                        std::vector<std::uint8_t>& frame) {
  frame.clear();
  return false;
}

}  // namespace talvoro
