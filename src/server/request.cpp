#include "server/request.h"

#include <nlohmann/json.hpp>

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
    return req;
  } catch (const json::exception& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace talvoro
