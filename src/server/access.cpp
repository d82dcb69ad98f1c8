#include "server/access.h"

#include <algorithm>
#include <charconv>
#include <random>

#include "server/origin.h"
#include "server/sha256.h"

namespace talvoro {
namespace {

bool nonce_chars_ok(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 64) return false;
  return std::all_of(nonce.begin(), nonce.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

// Every byte compared, so the time taken tells nothing of where a forged MAC went wrong.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct TicketParts {
  std::string_view expiry;
  std::string_view nonce;
  std::string_view mac;
};

std::optional<TicketParts> split_ticket(std::string_view ticket) {
  const auto first = ticket.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = ticket.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return TicketParts{ticket.substr(0, first), ticket.substr(first + 1, second - first - 1), ticket.substr(second + 1)};
}

}  // namespace

std::string make_capture_key() {
  std::random_device source;  // the system's random source (getrandom, RtlGenRandom)
  Sha256Digest bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const auto word = source();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  return hex_text(bytes);
}

std::string ticket_mac(std::string_view key, std::string_view use, std::string_view kind, std::string_view id,
                       std::string_view expiry, std::string_view nonce) {
  std::string message;
  for (std::string_view part : {use, kind, id, expiry}) {
    message.append(part);
    message.push_back('\n');
  }
  message.append(nonce);
  return hex_text(hmac_sha256(key, message));
}

std::string server_proof(std::string_view key, std::string_view nonce) {
  return hex_text(hmac_sha256(key, std::string("proof\n").append(nonce)));
}

CaptureAccess::CaptureAccess(std::string key, std::string shell_origin)
    : key_(std::move(key)), shell_origin_(std::move(shell_origin)) {}

bool CaptureAccess::origin_allowed(const std::optional<std::string>& origin, std::string_view room_server_url) const {
  if (!origin) return false;
  return *origin == shell_origin_ || *origin == "null" || origin_matches(*origin, room_server_url);
}

bool CaptureAccess::start_origin_allowed(const std::optional<std::string>& origin, std::string_view room_server_url) {
  return origin && origin_matches(*origin, room_server_url);
}

Result<std::string> CaptureAccess::admit(const Request& request, std::chrono::system_clock::time_point now) {
  std::string_view use;
  std::string_view kind;
  std::string_view id;
  switch (request.operation) {
    case Operation::List:
      use = "list";
      break;
    case Operation::Start:
      use = "start";
      kind = request.kind;
      id = request.id;
      break;
    case Operation::Unknown:
      return fail("pedido desconhecido");
  }
  if (request.ticket.empty()) return fail("pedido sem bilhete");
  const auto parts = split_ticket(request.ticket);
  if (!parts || !nonce_chars_ok(parts->nonce)) return fail("bilhete malformado");
  std::int64_t expiry = 0;
  const auto [end, error] = std::from_chars(parts->expiry.data(), parts->expiry.data() + parts->expiry.size(), expiry);
  if (error != std::errc{} || end != parts->expiry.data() + parts->expiry.size() || parts->expiry.empty()) {
    return fail("bilhete malformado");
  }
  if (!same_text(parts->mac, ticket_mac(key_, use, kind, id, parts->expiry, parts->nonce))) {
    return fail("bilhete invalido");
  }
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (expiry <= now_ms || expiry - now_ms > ticket_lifetime_limit.count()) return fail("bilhete vencido");

  std::lock_guard lock(used_mutex_);
  std::erase_if(used_, [now_ms](const auto& entry) { return entry.second <= now_ms; });
  if (!used_.emplace(std::string(parts->nonce), expiry).second) return fail("bilhete ja usado");
  return server_proof(key_, parts->nonce);
}

}  // namespace talvoro
