#pragma once
// The mouse pointer drawn into a captured picture, as the change-driven engine shows
// it: the pointer's own image, blended over the picture where it lies, clipped to it.
#include <cstdint>
#include <vector>

#include "capture/encode.h"

namespace talvoro {

// The pointer as it looks now. `left`/`top`: where the image's top-left pixel lies on
// the screen (the position minus the hot spot).
struct CursorImage {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> argb;  // premultiplied alpha, rows from the top

  // True when the image covers any of the `width` x `height` area at (x, y).
  bool overlaps(std::int32_t x, std::int32_t y, std::uint32_t area_width, std::uint32_t area_height) const;
};

// Blends `cursor` over the picture in `pixels` (rows `pitch` bytes apart, pixels in
// `order`) whose top-left pixel shows the screen at (`origin_x`, `origin_y`). Only the
// part that falls inside the picture is drawn.
void draw_cursor(const CursorImage& cursor, std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                 std::uint32_t pitch, PixelOrder order, std::int32_t origin_x, std::int32_t origin_y);

}  // namespace talvoro
