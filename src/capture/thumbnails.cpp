#include "capture/thumbnails.h"

#include <nlohmann/json.hpp>

#include "capture/encode.h"
#include "capture/grabs.h"
#include "capture/sources.h"
#include "server/base64.h"

namespace talvoro {

std::optional<std::string> thumbnail_message(const Image& image, const std::string& kind, const std::string& id) {
  // Fresh buffers: a thumbnail owns nothing between calls.
  std::vector<std::uint8_t> rgb;
  std::vector<std::uint8_t> jpeg;
  if (!encode_picture(image.view(), thumbnail_bound, thumbnail_quality, rgb, jpeg)) {
    return std::nullopt;
  }
  nlohmann::json message = nlohmann::json::object();
  message["id"] = id;
  message["image"] = base64_encode(jpeg);
  message["kind"] = kind;
  message["op"] = "thumb";
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string list_reply_with_proof(const std::string& reply, std::string_view proof) {
  if (proof.empty()) return reply;
  nlohmann::json doc = nlohmann::json::parse(reply);
  doc["proof"] = std::string(proof);
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status serve_list(Sources& platform, WsConnection& conn, std::string_view proof) {
  SourceList list = enumerate_sources(platform);
  if (auto sent = conn.send_text(list_reply_with_proof(list.reply, proof)); !sent) return fail(sent.error());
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
