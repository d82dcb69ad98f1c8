#include "server/listener.h"

#include <atomic>
#include <thread>

#include "lib/settings.h"
#include "os/thread_name.h"
#include "server/log.h"
#include "server/origin.h"
#include "server/request.h"

namespace talvoro {

namespace {

// The room server as the settings file says now. Every upgrade reads the file: a
// damaged one is told once, not at each upgrade.
std::string room_server_url() {
  static std::atomic<bool> told{false};
  SettingsRead read = read_settings();
  if (!read.problem.empty() && !told.exchange(true)) log_line("configuracao ilegivel: " + read.problem);
  return std::move(read.settings.server_url);
}

}  // namespace

void set_connection_timeouts(Socket& socket) {
  (void)socket.set_receive_timeout(receive_timeout);
  (void)socket.set_send_timeout(send_timeout);
}

Status handle_connection(Socket& socket, RequestHandlers& handlers, CaptureAccess& access) {
  set_connection_timeouts(socket);

  // Read the settings now, so a changed room server takes effect at the next upgrade.
  const std::string room_url = room_server_url();
  std::optional<std::string> seen_origin;
  auto origin_allowed = [&](const std::optional<std::string>& origin) {
    seen_origin = origin;
    return access.origin_allowed(origin, room_url);
  };
  auto upgraded = accept_upgrade(socket, origin_allowed);
  if (!upgraded) return fail(upgraded.error());

  WsConnection conn(socket, std::move(upgraded.value()));
  const auto deadline = std::chrono::steady_clock::now() + request_deadline;
  std::string text;
  for (bool waiting = true; waiting;) {
    if (std::chrono::steady_clock::now() > deadline) return fail("pedido da tela sem resposta");
    auto read = conn.read_message();
    switch (read.event) {
      case WsConnection::Event::Text:
        text = std::move(read.payload);
        waiting = false;
        break;
      case WsConnection::Event::Close:
      case WsConnection::Event::PeerClosed:
        return fail("conexao fechada");
      case WsConnection::Event::Error:
        return fail(std::move(read.payload));
      case WsConnection::Event::Binary:
      case WsConnection::Event::Ping:
      case WsConnection::Event::Pong:
      case WsConnection::Event::TimedOut:
        break;
    }
  }

  auto request = parse_request(text);
  if (!request) return fail(request.error());
  if (request->operation == Operation::Unknown) return fail("pedido desconhecido");
  if (request->operation == Operation::Start && !CaptureAccess::start_origin_allowed(seen_origin, room_url)) {
    (void)conn.send_text(std::string(refused_reply));
    return fail("pedido de inicio fora da sala");
  }
  auto proof = access.admit(request.value(), std::chrono::system_clock::now());
  if (!proof) {
    (void)conn.send_text(std::string(refused_reply));
    return fail(proof.error());
  }
  if (request->operation == Operation::List) return handlers.serve_list(conn, proof.value());
  request->share.proof = std::move(proof.value());
  return handlers.start_share(conn, request->share);
}

namespace {

void connection_thread(Socket socket, RequestHandlers& handlers, CaptureAccess& access) {
  Status result = [&]() -> Status {
    try {
      return handle_connection(socket, handlers, access);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }();
  if (!result) {
    // A refused Origin is the one refusal whose text the client writes at will and can repeat
    // by the thousand: counted, not written each time.
    if (result.error().starts_with(origin_refused_prefix)) {
      log_refusal(result.error());
    } else {
      log_line("tela: " + result.error());
    }
  }
  // Closing the TCP connection is the end; no Close frame is sent.
  socket.close();
}

}  // namespace

void serve_connections(Listener& listener, RequestHandlers& handlers, CaptureAccess& access) {
  for (;;) {
    auto accepted = listener.accept();
    if (!accepted) {
      // Out of descriptors and the like: give the system a moment instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    try {
      // Ends when its connection ends; nobody joins it.
      std::thread(connection_thread, std::move(accepted.value()), std::ref(handlers), std::ref(access)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the socket closes with the lost closure, the client sees it fail.
    }
  }
}

namespace {

Result<Listener> bind_capture_port(std::uint16_t port) {
  auto listener = Listener::listen_loopback(port);
  if (!listener) log_line("porta da tela " + std::to_string(port) + " ocupada: " + listener.error());
  return listener;
}

}  // namespace

void run_listener(RequestHandlers& handlers, CaptureAccess& access, std::uint16_t port) {
  auto listener = bind_capture_port(port);
  if (!listener) return;
  serve_connections(listener.value(), handlers, access);
}

Status start_capture_server(RequestHandlers& handlers, CaptureAccess& access, std::uint16_t port) {
  auto listener = bind_capture_port(port);
  if (!listener) return fail(listener.error());
  // The listener serves until the process ends.
  std::thread([bound = std::move(listener.value()), &handlers, &access]() mutable {
    set_current_thread_name("talvoro-tela");
    serve_connections(bound, handlers, access);
  }).detach();
  return {};
}

}  // namespace talvoro
