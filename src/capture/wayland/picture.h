#pragma once
// One buffer's picture made ready for the gate: the part the compositor says is the
// source (its crop), turned upright (its transform) and in 8 bits a colour. Pure
// functions of the buffer's bytes and its metadata, so they are tested without a stream.
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/encode.h"

namespace talvoro::wayland {

// The pixel formats the stream offers. The 10-bit ones are what compositors use for
// outputs of that depth (DRM's XRGB2101010 and kin).
enum class StreamFormat : std::uint8_t { BGRx, RGBx, BGRA, RGBA, xRGB_210LE, xBGR_210LE, ARGB_210LE, ABGR_210LE };

// What the buffer went through on the compositor's side (SPA_META_VideoTransform, the
// values of wl_output's transform): a turn counter-clockwise, or a mirror about the
// vertical axis followed by one.
enum class Transform : std::uint32_t { None, Turn90, Turn180, Turn270, Flipped, Flipped90, Flipped180, Flipped270 };

struct Region {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Region&) const = default;
};

// One mapped buffer: `length` bytes readable at `data`, rows `stride` apart.
struct BufferPicture {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  StreamFormat format = StreamFormat::BGRx;
};

// The part of a `width` x `height` picture to share: `crop` where it is a region of
// pixels inside the picture and smaller than it (GNOME sends a window on a
// monitor-sized picture and its size only here), else the whole picture.
Region visible_region(const std::optional<Region>& crop, std::uint32_t width, std::uint32_t height);

// `region` of `picture`, turned upright and in 8 bits a colour, rows packed, into
// `out` (`scratch` is the step between). An empty view (data null) when the buffer does
// not hold the picture it claims.
SourceImage upright_picture(const BufferPicture& picture, Region region, Transform transform,
                            std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& scratch);

}  // namespace talvoro::wayland
