#include "capture/thumbnails.h"

#include <nlohmann/json.hpp>

#include "capture/encode.h"
#include "capture/sources.h"
#include "server/base64.h"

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
  return 100 * dark / samples >= 93;
}

std::optional<Image> screen_region_grab(Platform& platform, const Rect& rect) {
  if (!in_grab_range(rect.width) || !in_grab_range(rect.height)) return std::nullopt;
  return platform.grab_screen(rect);
}

std::optional<Image> window_image_grab(Platform& platform, WindowId window) {
  const auto rect = platform.window_rect(window);
  if (!rect || !in_grab_range(rect->width) || !in_grab_range(rect->height)) return std::nullopt;
  std::optional<Image> content = platform.grab_window_content(window);
  if (content && !is_dark(*content)) return content;
  std::optional<Image> screen = platform.grab_screen(*rect);
  if (!screen) return content;
  if (content && is_dark(*screen)) return content;
  return screen;
}

std::optional<std::string> thumbnail_message(const Image& image, const std::string& kind, const std::string& id) {
  // Fresh buffers: a thumbnail owns nothing between calls.
  std::vector<std::uint8_t> rgb;
  std::vector<std::uint8_t> jpeg;
  if (!encode_picture(image.view(), thumbnail_bound, true, thumbnail_quality, rgb, jpeg)) {
    return std::nullopt;
  }
  nlohmann::json message = nlohmann::json::object();
  message["id"] = id;
  message["image"] = base64_encode(jpeg);
  message["kind"] = kind;
  message["op"] = "thumb";
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status serve_list(Platform& platform, WsConnection& conn) {
  SourceList list = enumerate_sources(platform);
  if (auto sent = conn.send_text(list.reply); !sent) return fail(sent.error());
  for (const SourceRecord& record : list.records) {
    std::optional<Image> image = record.kind == "window" ? window_image_grab(platform, record.window)
                                                         : screen_region_grab(platform, record.monitor.rect);
    if (!image) continue;
    auto message = thumbnail_message(*image, record.kind, record.id);
    if (!message) continue;
    if (!conn.send_text(*message)) break;
  }
  return {};
}

}  // namespace talvoro
