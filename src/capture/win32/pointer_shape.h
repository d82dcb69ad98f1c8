#pragma once
// The pointer shape desktop duplication hands out (GetFramePointerShape), turned into the
// portable pointer image that is drawn over a picture. Duplication leaves the pointer out
// of the desktop image whenever the graphics card overlays it, which is the usual case.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <dxgi1_2.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "capture/cursor.h"

namespace talvoro::win32 {

// The shape in `data` (`size` bytes) as a premultiplied image placed at (0, 0); nullopt
// for an unknown type or a buffer too short for its rows. Colour shapes carry straight
// alpha. Monochrome ones are an AND mask over an XOR mask of one bit a pixel; masked
// colour ones use their alpha byte as the mask. Pixels that invert the screen cannot be
// blended: they are drawn black with a white edge, so they show on any background.
std::optional<CursorImage> cursor_from_shape(const DXGI_OUTDUPL_POINTER_SHAPE_INFO& info, const std::uint8_t* data,
                                             std::size_t size);

}  // namespace talvoro::win32
