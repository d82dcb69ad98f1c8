#pragma once
// The pointer a compositor sends as cursor metadata (SPA_META_Cursor). The region lies
// in memory the compositor shares and may still write: it is copied out first, and every
// offset and size in it is checked against the copy's length before it is followed.
#include <cstdint>
#include <optional>
#include <span>

#include "capture/cursor.h"

namespace talvoro::wayland {

struct CursorMeta {
  enum class State {
    Unchanged,  // no pointer data in this buffer, or data that does not hold together
    Hidden,     // no pointer on the picture (an id of 0, or a bitmap of no pixels)
    Shown,
  } state = State::Unchanged;
  std::int32_t x = 0;  // the hot spot's place on the picture
  std::int32_t y = 0;
  // A new shape, when the buffer brings one: premultiplied ARGB, its hot spot relative
  // to its top-left pixel.
  std::optional<CursorImage> shape;
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
};

// The largest pointer bitmap read, in either direction.
inline constexpr std::uint32_t max_cursor_side = 384;

// `region`: the metadata's bytes, copied out of the buffer, as long as the metadata
// says it is.
CursorMeta read_cursor_meta(std::span<const std::uint8_t> region);

}  // namespace talvoro::wayland
