#include "capture/wayland/cursor_meta.h"

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstring>

namespace talvoro::wayland {
namespace {

// Where alpha and red lie in a bitmap pixel of `format`; nullopt for a format we do not read.
struct Layout {
  int alpha;
  int red;
  int green;
  int blue;
};

std::optional<Layout> layout_of(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBA:
      return Layout{3, 0, 1, 2};
    case SPA_VIDEO_FORMAT_BGRA:
      return Layout{3, 2, 1, 0};
    case SPA_VIDEO_FORMAT_ARGB:
      return Layout{0, 1, 2, 3};
    case SPA_VIDEO_FORMAT_ABGR:
      return Layout{0, 3, 2, 1};
    default:
      return std::nullopt;
  }
}

template <typename T>
bool read_at(std::span<const std::uint8_t> region, std::size_t offset, T& out) {
  if (offset > region.size() || region.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, region.data() + offset, sizeof(T));
  return true;
}

}  // namespace

CursorMeta read_cursor_meta(std::span<const std::uint8_t> region) {
  CursorMeta result;
  spa_meta_cursor cursor{};
  if (!read_at(region, 0, cursor)) return result;
  if (cursor.id == 0) {
    result.state = CursorMeta::State::Hidden;
    return result;
  }
  result.state = CursorMeta::State::Shown;
  result.x = cursor.position.x;
  result.y = cursor.position.y;
  // An offset of 0 (or one inside the cursor's own fields) brings no new shape.
  if (cursor.bitmap_offset < sizeof(spa_meta_cursor)) return result;
  spa_meta_bitmap bitmap{};
  if (!read_at(region, cursor.bitmap_offset, bitmap)) return CursorMeta{};
  // Format 0: no new shape.
  if (bitmap.format == 0) return result;
  const std::uint32_t w = bitmap.size.width;
  const std::uint32_t h = bitmap.size.height;
  if (w == 0 || h == 0 || bitmap.offset == 0) {
    result.state = CursorMeta::State::Hidden;
    return result;
  }
  const auto layout = layout_of(bitmap.format);
  if (!layout || w > max_cursor_side || h > max_cursor_side || bitmap.stride < 0 ||
      static_cast<std::uint64_t>(bitmap.stride) < std::uint64_t{w} * 4 || bitmap.offset < sizeof(spa_meta_bitmap)) {
    return CursorMeta{};
  }
  // The last row needs only its pixels, not a whole stride.
  const std::uint64_t start = std::uint64_t{cursor.bitmap_offset} + bitmap.offset;
  const std::uint64_t span = std::uint64_t{static_cast<std::uint32_t>(bitmap.stride)} * (h - 1) + std::uint64_t{w} * 4;
  if (start > region.size() || span > region.size() - start) return CursorMeta{};
  CursorImage shape;
  shape.width = w;
  shape.height = h;
  shape.argb.resize(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = region.data() + start + std::size_t{y} * static_cast<std::uint32_t>(bitmap.stride);
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = row + std::size_t{x} * 4;
      // Already premultiplied: compositors send it as they blend it.
      shape.argb[std::size_t{y} * w + x] = std::uint32_t{p[layout->alpha]} << 24 | std::uint32_t{p[layout->red]} << 16 |
                                           std::uint32_t{p[layout->green]} << 8 | p[layout->blue];
    }
  }
  result.shape = std::move(shape);
  result.hotspot_x = cursor.hotspot.x;
  result.hotspot_y = cursor.hotspot.y;
  return result;
}

}  // namespace talvoro::wayland
