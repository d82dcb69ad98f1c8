#include "capture/handlers.h"

namespace talvoro {
namespace {

// Listing and sharing are not wired to a platform yet: refuse honestly.
class Unavailable final : public RequestHandlers {
 public:
  Status serve_list(WsConnection&) override { return fail("listagem indisponivel"); }
  Status start_share(WsConnection&, const std::string&, const std::string&) override {
    return fail("captura indisponivel");
  }
};

}  // namespace

std::unique_ptr<RequestHandlers> make_request_handlers() { return std::make_unique<Unavailable>(); }

}  // namespace talvoro
