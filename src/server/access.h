#pragma once
// Who may use the capture server. The Origin header is a browser's courtesy that any local
// program writes as it likes, so every request also carries a ticket that only Talvoro's
// own pages can make: an HMAC-SHA-256, under a key made for this run, of what the request
// may do. The shell page holds the key; the room page only ever gets a ticket for the one
// source the user chose. Replies carry a proof under the same key, so the shell page can
// tell Talvoro's server from a program that took its port first.
//
// Ticket: "<expiry>.<nonce>.<mac>": expiry in ms since the Unix epoch, nonce 16 to 64
// letters, digits, '-' or '_', mac the lower-case hex HMAC of
// "<use>\n<kind>\n<id>\n<expiry>\n<nonce>", use "list" (kind and id empty) or "start".
// Proof: the hex HMAC of "proof\n<nonce>".
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "server/request.h"

namespace talvoro {

// A ticket is taken at most this long before its expiry: the pages make them for seconds.
inline constexpr std::chrono::milliseconds ticket_lifetime_limit{60'000};

// 32 bytes from the system's random source, as 64 hex digits.
std::string make_capture_key();

// The MAC part of a ticket, as the pages compute it.
std::string ticket_mac(std::string_view key, std::string_view use, std::string_view kind, std::string_view id,
                       std::string_view expiry, std::string_view nonce);

// The proof a reply carries for the nonce of the ticket it answers.
std::string server_proof(std::string_view key, std::string_view nonce);

class CaptureAccess {
 public:
  // `shell_origin`: the serialised origin of the program's own pages ("talvoro://talvoro").
  CaptureAccess(std::string key, std::string shell_origin);

  // Pages of the room server's origin and of the shell's may connect. The engine names the
  // shell's pages "null" in a WebSocket's Origin, as it does every opaque origin: those may
  // connect too, and get nothing without a ticket.
  bool origin_allowed(const std::optional<std::string>& origin, std::string_view room_server_url) const;

  // A share starts only for the room's own pages: the ticket went to the room frame alone.
  static bool start_origin_allowed(const std::optional<std::string>& origin, std::string_view room_server_url);

  // The proof for the reply when the request's ticket is good for it and unused; then it is
  // used up. Otherwise a failure text for the log. `now` is the system clock's.
  Result<std::string> admit(const Request& request, std::chrono::system_clock::time_point now);

 private:
  std::string key_;
  std::string shell_origin_;
  std::mutex used_mutex_;
  std::map<std::string, std::int64_t> used_;  // nonce -> expiry, kept until the expiry passes
};

}  // namespace talvoro
