#pragma once
// The one request a capture connection carries: the first text message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace talvoro {

enum class Operation { List, Start, Unknown };

// Exactly "monitor" is a monitor; every other kind text (even "Monitor") a window.
enum class SourceKind { Window, Monitor };

// How a share's pictures go out: JPEG unless the request's `video` is exactly "vp8" or
// "i420" (raw planes).
enum class VideoForm { Jpeg, Vp8, I420 };

// What a start request asks for, in the types the session works with.
struct ShareRequest {
  SourceKind kind = SourceKind::Window;
  VideoForm video = VideoForm::Jpeg;
  bool adapt = false;               // `adapt` exactly true: activity reports while the share runs
  std::string kind_text;            // as received, for the log
  std::optional<std::uint64_t> id;  // nullopt when the id is not a decimal number
  std::string proof;                // for the start reply: the server's proof to the page
};

struct Request {
  std::string op;
  std::string kind;    // missing or null: empty
  std::string id;      // missing or null: empty
  std::string ticket;  // missing, null or not a string: empty (server/access.h)
  Operation operation = Operation::Unknown;
  ShareRequest share;  // read from kind and id
};

// One JSON object, only whitespace after it; `op` a string, `kind` and `id` strings
// or null; `ticket` read when it is a string; `video` of any type (only the texts "vp8" and "i420" mean anything),
// `adapt` likewise (only true means anything); other members ignored; no byte-order mark. The failure is the JSON
// reader's own text (ours for a byte-order mark, which that reader would accept).
Result<Request> parse_request(std::string_view text);

}  // namespace talvoro
