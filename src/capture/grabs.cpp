/*
 * Takes still pictures through a Sources port, checking both sides against the grab range before
 * asking for pixels. A window's own content is tried first; a dark or failed one leads to a screen
 * grab of the same rectangle.
 */
#include "capture/grabs.h"

namespace talvoro {
namespace {

bool in_grab_range(std::int32_t side) { return side >= min_grab_side && side <= max_grab_side; }

}  // namespace

bool is_dark(const Image& image) {
  const auto& px = image.pixels;
  std::size_t samples = 0;
  std::size_t dark = 0;
  for (std::size_t at = 0; at + 4 <= px.size(); at += 96) {
    ++samples;
    if (px[at] <= 11 && px[at + 1] <= 11 && px[at + 2] <= 11) ++dark;
  }
  if (samples == 0) return false;
  // The division truncates, so 929 dark of 1000 samples gives 92 and the picture is not dark.
  return 100 * dark / samples >= 93;
}

std::optional<Image> screen_region_grab(Sources& sources, const Rect& rect) {
  if (!in_grab_range(rect.width) || !in_grab_range(rect.height)) return std::nullopt;
  return sources.grab_screen(rect);
}

std::optional<Image> window_image_grab(Sources& sources, WindowId window) {
  const auto rect = sources.window_rect(window);
  if (!rect || !in_grab_range(rect->width) || !in_grab_range(rect->height)) return std::nullopt;
  std::optional<Image> content = sources.grab_window_content(window);
  if (content && !is_dark(*content)) return content;
  std::optional<Image> screen = sources.grab_screen(*rect);
  if (!screen) return content;
  // With both dark, the window's own content wins, since the screen may show whatever covers it.
  if (content && is_dark(*screen)) return content;
  return screen;
}

}  // namespace talvoro
