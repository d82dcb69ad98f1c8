#pragma once
// The capture server's front end: the loopback listener, one detached thread per
// connection, the upgrade with its origin check, and the wait for the one request.
#include <chrono>
#include <cstdint>
#include <string>

#include "lib/result.h"
#include "server/access.h"
#include "server/request.h"
#include "server/websocket.h"

namespace talvoro {

inline constexpr std::uint16_t capture_port = 18772;
inline constexpr std::chrono::milliseconds receive_timeout{15};
// A client that stops reading must not hold its connection's thread (and a share
// session's engine) in a send for ever.
inline constexpr std::chrono::seconds send_timeout{2};
inline constexpr std::chrono::seconds request_deadline{5};

// What a request is handed to. The real bodies live with the sources and the share
// sessions; the server only dispatches. Both run on the connection's thread and may
// block as long as they need; the connection is closed when they return.
class RequestHandlers {
 public:
  virtual ~RequestHandlers() = default;
  // `proof` goes into the list reply (server/access.h).
  virtual Status serve_list(WsConnection& conn, std::string_view proof) = 0;
  virtual Status start_share(WsConnection& conn, const ShareRequest& request) = 0;
};

// The receive and send time-outs every accepted connection runs under.
void set_connection_timeouts(Socket& socket);

// What a request without a good ticket gets before its connection closes, so a client
// that follows the protocol sees why.
inline constexpr std::string_view refused_reply = R"({"error":"pedido sem permissao","ok":false})";

// Runs one accepted connection to its end; the failure text is what gets logged.
Status handle_connection(Socket& socket, RequestHandlers& handlers, CaptureAccess& access);

// Accepts on a bound listener for ever, each connection on a detached thread. `handlers`
// and `access` must outlive the process's connections, that is, live for ever.
[[noreturn]] void serve_connections(Listener& listener, RequestHandlers& handlers, CaptureAccess& access);

// Listener entry, run on the thread "talvoro-tela": binds 127.0.0.1:port and accepts
// for ever. Returns only when binding fails (after logging it).
void run_listener(RequestHandlers& handlers, CaptureAccess& access, std::uint16_t port = capture_port);

// Binds 127.0.0.1:port at once, so the caller knows whether the port is ours, and
// accepts on a detached thread named "talvoro-tela". The failure (logged) is the
// system's text: then another program holds the port.
Status start_capture_server(RequestHandlers& handlers, CaptureAccess& access, std::uint16_t port = capture_port);

}  // namespace talvoro
