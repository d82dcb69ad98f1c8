#include "capture/win32/pointer_shape.h"

#include <vector>

namespace talvoro::win32 {
namespace {

constexpr std::uint32_t black = 0xFF000000;
constexpr std::uint32_t white = 0xFFFFFFFF;

std::uint32_t premultiplied(std::uint32_t bgra) {
  const std::uint32_t a = bgra >> 24;
  auto channel = [&](int shift) { return ((((bgra >> shift) & 0xFF) * a + 127) / 255) << shift; };
  return a << 24 | channel(16) | channel(8) | channel(0);
}

std::uint32_t pixel_at(const std::uint8_t* row, std::uint32_t x) {
  const std::uint8_t* p = row + std::size_t{x} * 4;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

bool bit_at(const std::uint8_t* row, std::uint32_t x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

// Transparent pixels beside an inverting one become white, so the black shows on dark.
void outline(CursorImage& image, const std::vector<bool>& inverting) {
  const std::uint32_t w = image.width, h = image.height;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = std::size_t{y} * w + x;
      if (image.argb[i] != 0) continue;
      const bool beside = (x > 0 && inverting[i - 1]) || (x + 1 < w && inverting[i + 1]) ||
                          (y > 0 && inverting[i - w]) || (y + 1 < h && inverting[i + w]);
      if (beside) image.argb[i] = white;
    }
  }
}

}  // namespace

std::optional<CursorImage> cursor_from_shape(const DXGI_OUTDUPL_POINTER_SHAPE_INFO& info, const std::uint8_t* data,
                                             std::size_t size) {
  CursorImage image;
  image.width = info.Width;
  image.height = info.Type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME ? info.Height / 2 : info.Height;
  const std::size_t bytes_per_row = info.Type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME
                                        ? (std::size_t{info.Width} + 7) / 8
                                        : std::size_t{info.Width} * 4;
  if (!data || info.Width == 0 || image.height == 0 || info.Pitch < bytes_per_row ||
      std::size_t{info.Pitch} * info.Height > size) {
    return std::nullopt;
  }
  const std::size_t count = std::size_t{image.width} * image.height;
  image.argb.assign(count, 0);
  std::vector<bool> inverting(count, false);
  bool any_inverting = false;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::size_t i = std::size_t{y} * image.width + x;
      switch (info.Type) {
        case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR:
          image.argb[i] = premultiplied(pixel_at(data + std::size_t{y} * info.Pitch, x));
          break;
        case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME: {
          const bool and_bit = bit_at(data + std::size_t{y} * info.Pitch, x);
          const bool xor_bit = bit_at(data + std::size_t{y + image.height} * info.Pitch, x);
          if (!and_bit) {
            image.argb[i] = xor_bit ? white : black;
          } else if (xor_bit) {
            image.argb[i] = black;
            inverting[i] = any_inverting = true;
          }
          break;
        }
        case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR: {
          const std::uint32_t p = pixel_at(data + std::size_t{y} * info.Pitch, x);
          const std::uint32_t rgb = p & 0xFFFFFF;
          if ((p >> 24) == 0) {
            image.argb[i] = 0xFF000000 | rgb;
          } else if (rgb != 0) {
            image.argb[i] = black;
            inverting[i] = any_inverting = true;
          }
          break;
        }
        default:
          return std::nullopt;
      }
    }
  }
  if (any_inverting) outline(image, inverting);
  return image;
}

}  // namespace talvoro::win32
