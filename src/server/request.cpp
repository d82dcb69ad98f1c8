#include "server/request.h"

#include <nlohmann/json.hpp>

#include "lib/text.h"

namespace talvoro {

Result<Request> parse_request(std::string_view text) {
  using json = nlohmann::json;
  try {
    json doc = json::parse(text.begin(), text.end());
    Request req;
    req.op = doc.at("op").get<std::string>();
    for (auto [key, field] : {std::pair{"kind", &req.kind}, std::pair{"id", &req.id}}) {
      auto it = doc.find(key);
      if (it != doc.end() && !it->is_null()) *field = it->get<std::string>();
    }
    req.operation = req.op == "list" ? Operation::List : req.op == "start" ? Operation::Start : Operation::Unknown;
    req.share = ShareRequest{req.kind == "monitor" ? SourceKind::Monitor : SourceKind::Window, req.kind,
                             parse_decimal_id(req.id)};
    return req;
  } catch (const json::exception& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace talvoro
