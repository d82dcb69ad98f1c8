#include "server/listener.h"

#include <thread>

#include "lib/settings.h"
#include "os/thread_name.h"
#include "server/log.h"
#include "server/origin.h"
#include "server/request.h"

namespace talvoro {

void set_connection_timeouts(Socket& socket) {
  (void)socket.set_receive_timeout(receive_timeout);
  (void)socket.set_send_timeout(send_timeout);
}

Status handle_connection(Socket& socket, RequestHandlers& handlers) {
  set_connection_timeouts(socket);

  // Read the settings now, so a changed room server takes effect at the next upgrade.
  auto origin_allowed = [](const std::optional<std::string>& origin) {
    return origin && origin_matches(*origin, load_settings().server_url);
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
  switch (request->operation) {
    case Operation::List:
      return handlers.serve_list(conn);
    case Operation::Start:
      return handlers.start_share(conn, request->share);
    case Operation::Unknown:
      break;
  }
  return fail("pedido desconhecido");
}

namespace {

void connection_thread(Socket socket, RequestHandlers& handlers) {
  Status result = [&]() -> Status {
    try {
      return handle_connection(socket, handlers);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }();
  if (!result) log_line("tela: " + result.error());
  // Closing the TCP connection is the end; no Close frame is sent.
  socket.close();
}

}  // namespace

void run_listener(RequestHandlers& handlers, std::uint16_t port) {
  auto listener = Listener::listen_loopback(port);
  if (!listener) {
    log_line("porta da tela " + std::to_string(port) + " ocupada: " + listener.error());
    return;
  }
  for (;;) {
    auto accepted = listener->accept();
    if (!accepted) {
      // Out of descriptors and the like: give the system a moment instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    try {
      // Ends when its connection ends; nobody joins it.
      std::thread(connection_thread, std::move(accepted.value()), std::ref(handlers)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the socket closes with the lost closure, the client sees it fail.
    }
  }
}

void start_capture_server(RequestHandlers& handlers, std::uint16_t port) {
  // The listener runs until the process ends.
  std::thread([&handlers, port] {
    set_current_thread_name("talvoro-tela");
    run_listener(handlers, port);
  }).detach();
}

}  // namespace talvoro
