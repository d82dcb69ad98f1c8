#pragma once
// Our own RFC 6455 server side. The capture server polls every connection with a
// 15 ms receive time-out, a model no library fits: a read may end mid-frame, so the
// frame reader keeps partial frames and never loses or misreads a byte.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "os/socket.h"

namespace talvoro {

// Largest message (after reassembly) and largest request head we accept. The client
// only ever sends one short JSON request, so anything bigger is an error.
inline constexpr std::size_t ws_max_message = 1 << 20;
inline constexpr std::size_t ws_max_request_head = 16 * 1024;

// ---- Upgrade ---------------------------------------------------------------

struct UpgradeRequest {
  std::string path;
  std::string key;                    // Sec-WebSocket-Key as sent
  std::optional<std::string> origin;  // Origin header, when present
};

enum class HeadStatus { Complete, Incomplete, Malformed };
struct HeadParse {
  HeadStatus status;
  UpgradeRequest request;     // when Complete
  std::size_t head_size = 0;  // bytes up to and including the blank line
  std::string error;          // when Malformed
};

// Parses an HTTP/1.1 upgrade request from the bytes received so far.
HeadParse parse_upgrade_request(std::string_view bytes);

std::string websocket_accept_key(std::string_view client_key);
std::string upgrade_response(std::string_view client_key);
std::string forbidden_response();

// ---- Frames ----------------------------------------------------------------

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// One whole message: a data message reassembled from its fragments, or a control frame.
struct WsMessage {
  Opcode opcode;
  std::string payload;
};

// Incremental reader of client frames. Bytes go in as they arrive, in any split;
// whole messages come out. After an error it stays failed.
class FrameReader {
 public:
  void feed(std::string_view bytes);
  enum class Next { Message, NeedMore, Error };
  Next next(WsMessage& out);
  const std::string& error() const { return error_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  std::string partial_;  // fragments of the data message under way
  std::optional<Opcode> partial_opcode_;
  std::string error_;
};

// One server frame, FIN set, unmasked.
std::string encode_frame(Opcode opcode, std::string_view payload);

// ---- Connection ------------------------------------------------------------

// An upgraded connection, owned by one thread. Pings are answered with a Pong of
// the same payload inside read_message.
class WsConnection {
 public:
  enum class Event { Text, Binary, Ping, Pong, Close, TimedOut, PeerClosed, Error };
  struct Read {
    Event event;
    std::string payload;  // message payload, or the error text for Error
  };

  WsConnection(Socket& socket, std::string already_read = {});

  // Waits at most one receive time-out for one message.
  Read read_message();
  // One message if one has arrived, without waiting (TimedOut when none has).
  Read poll_message();

  Status send_text(std::string_view text);
  // One binary message: the tag byte, then the body.
  Status send_binary(std::uint8_t tag, std::span<const std::uint8_t> body);
  Status send_pong(std::string_view payload);

 private:
  Read read(bool wait);
  Socket& socket_;
  FrameReader reader_;
  std::string out_;  // reused for every frame sent: one write per message, no steady-state allocation
};

// How a refused Origin's failure begins; the Origin follows it.
inline constexpr std::string_view origin_refused_prefix = "upgrade: origem recusada: ";

// Server side of the opening handshake, under the socket's receive time-out. Keeps
// reading a request that is still arriving until it is whole or `head_budget` has
// passed; a malformed one fails at once. `origin_allowed` sees the Origin header
// (nullopt when absent); a refusal is answered with 403. On success returns the
// bytes received after the request head (frames the client already sent).
Result<std::string> accept_upgrade(Socket& socket,
                                   const std::function<bool(const std::optional<std::string>&)>& origin_allowed,
                                   std::chrono::milliseconds head_budget = std::chrono::seconds(1));

}  // namespace talvoro
