#include "server/request.h"

#include <nlohmann/json.hpp>

#include "lib/text.h"

namespace talvoro {

Result<Request> parse_request(std::string_view text) {
  using json = nlohmann::json;
  // The JSON reader would skip a byte-order mark silently; the request form has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("pedido com marca de ordem de bytes");
  try {
    json doc = json::parse(text.begin(), text.end());
    Request req;
    req.op = doc.at("op").get<std::string>();
    for (auto [key, field] : {std::pair{"kind", &req.kind}, std::pair{"id", &req.id}}) {
      auto it = doc.find(key);
      if (it != doc.end() && !it->is_null()) *field = it->get<std::string>();
    }
    auto ticket = doc.find("ticket");
    if (ticket != doc.end() && ticket->is_string()) req.ticket = ticket->get<std::string>();
    req.operation = req.op == "list" ? Operation::List : req.op == "start" ? Operation::Start : Operation::Unknown;
    req.share.kind = req.kind == "monitor" ? SourceKind::Monitor : SourceKind::Window;
    req.share.kind_text = req.kind;
    req.share.id = parse_decimal_id(req.id);
    // Clients that never heard of the video form go on reading JPEG exactly as before,
    // so anything but the forms' own texts, whatever its type, is JPEG.
    auto video = doc.find("video");
    if (video != doc.end() && video->is_string()) {
      const auto& form = video->get_ref<const std::string&>();
      if (form == "vp8") req.share.video = VideoForm::Vp8;
      if (form == "i420") req.share.video = VideoForm::I420;
    }
    auto adapt = doc.find("adapt");
    req.share.adapt = adapt != doc.end() && adapt->is_boolean() && adapt->get<bool>();
    return req;
  } catch (const json::exception& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace talvoro
