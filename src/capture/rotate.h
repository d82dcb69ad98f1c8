#pragma once
// Turning a 32-bit picture by quarter turns, for screens the system hands out in the
// panel's own orientation (a monitor turned on its side).
#include <cstdint>
#include <vector>

#include "capture/encode.h"

namespace talvoro {

// Clockwise quarter turns that bring the handed-out image upright.
enum class QuarterTurns : std::uint8_t { None = 0, One = 1, Two = 2, Three = 3 };

// `image` turned clockwise by `turns`, copied into `out` (rows packed, 4 bytes a pixel,
// the same byte order). With no turn the view is `image` itself. A view whose length
// does not cover its rows gives an empty image (data null).
SourceImage rotate_image(const SourceImage& image, QuarterTurns turns, std::vector<std::uint8_t>& out);

}  // namespace talvoro
