#pragma once
// The list connection from start to end, and the two still-picture grabs of the
// program: the window image grab (with its fallback to the screen) and the screen
// region grab.
#include <optional>

#include "capture/platform.h"
#include "lib/result.h"
#include "server/websocket.h"

namespace talvoro {

inline constexpr std::int32_t min_grab_side = 8;
inline constexpr std::int32_t max_grab_side = 7999;

// Sends the list reply, then one thumbnail per listed source, windows first. Fails
// only when the list reply could not be sent; a failed thumbnail send ends quietly.
Status serve_list(Platform& platform, WsConnection& conn);

// A nearly black picture (what many windows drawn by the graphics card give when
// asked for their content): one pixel in 24 sampled, dark when at least 93 % of
// the samples have blue, green and red all at most 11.
bool is_dark(const Image& image);

// The window as it looks now at its current size: its own content, or what the
// screen shows in its rectangle when the content is dark (or cannot be had).
std::optional<Image> window_image_grab(Platform& platform, WindowId window);

// What the screen shows in `rect`, within the grab size range.
std::optional<Image> screen_region_grab(Platform& platform, const Rect& rect);

// The thumbnail message of one source, or nullopt when no picture can be made.
std::optional<std::string> thumbnail_message(const Image& image, const std::string& kind, const std::string& id);

}  // namespace talvoro
