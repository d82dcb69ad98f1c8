#pragma once
// The two still-picture grabs of the program: the window image grab (its own content,
// with its fallback to the screen) and the screen region grab. Used by the thumbnails
// and by the soft window engine.
#include <optional>

#include "capture/port.h"

namespace talvoro {

inline constexpr std::int32_t min_grab_side = 8;
inline constexpr std::int32_t max_grab_side = 7999;

// A nearly black picture (what many windows drawn by the graphics card give when
// asked for their content): one pixel in 24 sampled, dark when at least 93 % of
// the samples have blue, green and red all at most 11.
bool is_dark(const Image& image);

// The window as it looks now at its current size: its own content, or what the
// screen shows in its rectangle when the content is dark (or cannot be had).
std::optional<Image> window_image_grab(Sources& sources, WindowId window);

// What the screen shows in `rect`, within the grab size range.
std::optional<Image> screen_region_grab(Sources& sources, const Rect& rect);

}  // namespace talvoro
