/*
 * Blends a premultiplied pointer image onto a 32-bit picture and tests whether it touches a given
 * area. draw_cursor clips the image to the picture once, then mixes the remaining pixels through
 * over. Positions are widened to 64 bits, so sums near the 32-bit limits do not overflow.
 */
#include "capture/cursor.h"

#include <algorithm>

namespace talvoro {
namespace {

// Adding 127 rounds to nearest: source 100, below 200, alpha 128 gives 100 + 25527 / 255 = 200.
std::uint8_t over(std::uint32_t source, std::uint8_t below, std::uint32_t alpha) {
  // Premultiplied "over": the source already carries its alpha.
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, source + (below * (255 - alpha) + 127) / 255));
}

}  // namespace

bool CursorImage::overlaps(std::int32_t x, std::int32_t y, std::uint32_t area_width, std::uint32_t area_height) const {
  const std::int64_t right = std::int64_t{left} + width;
  const std::int64_t bottom = std::int64_t{top} + height;
  // Strict comparisons: rectangles that only share an edge do not overlap.
  return width > 0 && height > 0 && left < std::int64_t{x} + area_width && x < right &&
         top < std::int64_t{y} + area_height && y < bottom;
}

void draw_cursor(const CursorImage& cursor, std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                 std::uint32_t pitch, PixelOrder order, std::int32_t origin_x, std::int32_t origin_y) {
  if (cursor.argb.size() < std::size_t{cursor.width} * cursor.height) return;
  // The cursor's rows and columns that land inside the picture.
  const std::int64_t dx = std::int64_t{cursor.left} - origin_x;
  const std::int64_t dy = std::int64_t{cursor.top} - origin_y;
  // A pointer 5 pixels left of the picture has dx = -5, so drawing starts at its column 5. One
  // wholly outside leaves an empty range.
  const std::int64_t x0 = std::max<std::int64_t>(0, -dx);
  const std::int64_t y0 = std::max<std::int64_t>(0, -dy);
  const std::int64_t x1 = std::min<std::int64_t>(cursor.width, std::int64_t{width} - dx);
  const std::int64_t y1 = std::min<std::int64_t>(cursor.height, std::int64_t{height} - dy);
  const int red = order == PixelOrder::BlueFirst ? 2 : 0;
  const int blue = 2 - red;
  for (std::int64_t y = y0; y < y1; ++y) {
    const std::uint32_t* from = cursor.argb.data() + y * cursor.width;
    std::uint8_t* row = pixels + static_cast<std::size_t>(y + dy) * pitch;
    for (std::int64_t x = x0; x < x1; ++x) {
      const std::uint32_t p = from[x];
      const std::uint32_t a = p >> 24;
      // Zero alpha alone is not enough to skip: any colour left would still be added.
      if (a == 0 && (p & 0xFFFFFF) == 0) continue;
      std::uint8_t* px = row + static_cast<std::size_t>(x + dx) * 4;
      px[red] = over((p >> 16) & 0xFF, px[red], a);
      px[1] = over((p >> 8) & 0xFF, px[1], a);
      px[blue] = over(p & 0xFF, px[blue], a);
    }
  }
}

}  // namespace talvoro
