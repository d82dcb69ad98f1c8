#pragma once
// The one request a capture connection carries: the first text message.
#include <string>
#include <string_view>

#include "lib/result.h"

namespace talvoro {

struct Request {
  std::string op;
  std::string kind;  // missing or null: empty
  std::string id;    // missing or null: empty
};

// One JSON object, only whitespace after it; `op` a string, `kind` and `id` strings
// or null; other members ignored. The failure is the JSON reader's own text.
Result<Request> parse_request(std::string_view text);

}  // namespace talvoro
