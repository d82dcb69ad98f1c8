#pragma once
// The client's end of a socket pair: reads the server's (unmasked) frames.
#include <optional>
#include <string>

#include "os/socket.h"

namespace talvoro::testing {

struct PeerFrame {
  int opcode = 0;
  std::string payload;
};

inline bool read_exact(Socket& s, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = s.read_some(out + got, n - got);
    if (r.status != Socket::ReadStatus::Data) return false;
    got += r.size;
  }
  return true;
}

inline std::optional<PeerFrame> read_frame(Socket& s) {
  unsigned char head[2];
  if (!read_exact(s, reinterpret_cast<char*>(head), 2)) return std::nullopt;
  std::uint64_t len = head[1] & 0x7F;
  const int ext = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (ext) {
    unsigned char b[8];
    if (!read_exact(s, reinterpret_cast<char*>(b), static_cast<std::size_t>(ext))) return std::nullopt;
    len = 0;
    for (int i = 0; i < ext; ++i) len = (len << 8) | b[i];
  }
  PeerFrame f{head[0] & 0x0F, std::string(len, '\0')};
  if (len && !read_exact(s, f.payload.data(), len)) return std::nullopt;
  return f;
}

}  // namespace talvoro::testing
