// The frame reader must give the same messages however the bytes are split.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/websocket.h"

namespace {
using Seen = std::vector<std::pair<talvoro::Opcode, std::string>>;

bool drain(talvoro::FrameReader& r, Seen& seen) {
  talvoro::WsMessage m;
  for (;;) {
    auto n = r.next(m);
    if (n == talvoro::FrameReader::Next::Message) {
      seen.emplace_back(m.opcode, m.payload);
      continue;
    }
    return n == talvoro::FrameReader::Next::NeedMore;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the split step; the rest is the stream.
  std::size_t step = 1 + data[0] % 17;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  talvoro::FrameReader whole;
  Seen a;
  whole.feed(stream);
  bool ok_a = drain(whole, a);

  talvoro::FrameReader split;
  Seen b;
  bool ok_b = true;
  for (std::size_t pos = 0; pos < stream.size() && ok_b; pos += step) {
    split.feed(stream.substr(pos, step));
    ok_b = drain(split, b);
  }
  if (ok_a != ok_b || (ok_a && a != b)) __builtin_trap();
  for (const auto& [op, payload] : a) {
    if (payload.size() > talvoro::ws_max_message) __builtin_trap();
    (void)op;
  }
  return 0;
}
