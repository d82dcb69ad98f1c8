#include "capture/wayland/picture.h"

#include <algorithm>
#include <cstring>

#include "capture/rotate.h"

namespace talvoro::wayland {
namespace {

bool ten_bit(StreamFormat format) {
  return format == StreamFormat::xRGB_210LE || format == StreamFormat::xBGR_210LE ||
         format == StreamFormat::ARGB_210LE || format == StreamFormat::ABGR_210LE;
}

PixelOrder order_of(StreamFormat format) {
  return format == StreamFormat::RGBx || format == StreamFormat::RGBA ? PixelOrder::RedFirst : PixelOrder::BlueFirst;
}

// One row of 2:10:10:10 words to blue-first bytes: each colour's top 8 bits.
void narrow_row(const std::uint8_t* from, std::uint8_t* to, std::uint32_t width, bool red_low) {
  for (std::uint32_t x = 0; x < width; ++x, from += 4, to += 4) {
    std::uint32_t word;
    std::memcpy(&word, from, 4);
    const std::uint32_t low = (word >> 2) & 0xff;
    const std::uint32_t mid = (word >> 12) & 0xff;
    const std::uint32_t high = (word >> 22) & 0xff;
    to[0] = static_cast<std::uint8_t>(red_low ? high : low);
    to[1] = static_cast<std::uint8_t>(mid);
    to[2] = static_cast<std::uint8_t>(red_low ? low : high);
    to[3] = 255;
  }
}

void mirror_rows(std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height) {
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint32_t* row = reinterpret_cast<std::uint32_t*>(pixels.data() + std::size_t{y} * width * 4);
    std::reverse(row, row + width);
  }
}

}  // namespace

Region visible_region(const std::optional<Region>& crop, std::uint32_t width, std::uint32_t height) {
  const Region whole{0, 0, width, height};
  if (!crop || crop->width == 0 || crop->height == 0) return whole;
  if (crop->x > width || crop->width > width - crop->x || crop->y > height || crop->height > height - crop->y) {
    return whole;
  }
  return *crop;
}

SourceImage upright_picture(const BufferPicture& picture, Region region, Transform transform,
                            std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& scratch) {
  const std::size_t stride = picture.stride;
  if (!picture.data || region.width == 0 || region.height == 0 || region.x > picture.width ||
      region.width > picture.width - region.x || region.y > picture.height ||
      region.height > picture.height - region.y || stride < std::size_t{picture.width} * 4) {
    return {};
  }
  // The region's last row needs only its own pixels.
  const std::size_t first = std::size_t{region.y} * stride + std::size_t{region.x} * 4;
  const std::size_t span = (std::size_t{region.height} - 1) * stride + std::size_t{region.width} * 4;
  if (first > picture.length || span > picture.length - first) return {};

  const bool turned = transform != Transform::None;
  std::vector<std::uint8_t>& packed = turned ? scratch : out;
  const std::size_t row_bytes = std::size_t{region.width} * 4;
  packed.resize(row_bytes * region.height);
  const bool deep = ten_bit(picture.format);
  const bool red_low = picture.format == StreamFormat::xBGR_210LE || picture.format == StreamFormat::ABGR_210LE;
  for (std::uint32_t y = 0; y < region.height; ++y) {
    const std::uint8_t* from = picture.data + first + std::size_t{y} * stride;
    std::uint8_t* to = packed.data() + std::size_t{y} * row_bytes;
    if (deep) {
      narrow_row(from, to, region.width, red_low);
    } else {
      std::memcpy(to, from, row_bytes);
    }
  }
  const PixelOrder order = deep ? PixelOrder::BlueFirst : order_of(picture.format);
  SourceImage view{packed.data(), packed.size(), region.width, region.height, static_cast<std::uint32_t>(row_bytes),
                   order};
  if (!turned) return view;

  // The compositor turned counter-clockwise (after a mirror for the flipped ones): the
  // same turn clockwise, then the mirror, undoes it.
  const auto value = static_cast<std::uint32_t>(transform);
  const auto turns = static_cast<QuarterTurns>(value & 3);
  const bool flipped = (value & 4) != 0;
  SourceImage upright = rotate_image(view, turns, out);
  if (turns == QuarterTurns::None) {
    out.swap(scratch);
    upright.data = out.data();
  }
  if (flipped && upright.data) mirror_rows(out, upright.width, upright.height);
  return upright;
}

}  // namespace talvoro::wayland
