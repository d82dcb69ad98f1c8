#include "os/socket.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
// Winsock must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <mutex>

#include "os/win32/error_text.h"

namespace talvoro {
namespace {

// Winsock wants WSAStartup once per process before the first socket.
void ensure_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Some systems (Wine among them) have no text for Winsock codes: the number still tells.
std::string system_text(int err) { return windows_error_text(static_cast<unsigned long>(err), "erro de socket"); }

SOCKET raw(NativeSocket s) { return static_cast<SOCKET>(s); }

}  // namespace

NativeSocket Socket::invalid_native() { return static_cast<NativeSocket>(INVALID_SOCKET); }

bool Socket::valid() const { return s_ != invalid_native(); }

namespace {
bool set_timeout(SOCKET s, int option, std::chrono::milliseconds timeout) {
  // Winsock takes the time-out as a DWORD of milliseconds, not a timeval.
  DWORD ms = static_cast<DWORD>(timeout.count());
  return setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}
}  // namespace

bool Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(raw(s_), SO_RCVTIMEO, timeout);
}

// After a send time-out Winsock leaves the connection in an undefined state; the
// caller closes it, which is all a timed-out send leads to here.
bool Socket::set_send_timeout(std::chrono::milliseconds timeout) { return set_timeout(raw(s_), SO_SNDTIMEO, timeout); }

Socket::ReadResult Socket::read_some(char* buf, std::size_t capacity) {
  int want = capacity > 1 << 30 ? 1 << 30 : static_cast<int>(capacity);
  int n = recv(raw(s_), buf, want, 0);
  if (n > 0) return {ReadStatus::Data, static_cast<std::size_t>(n), {}};
  if (n == 0) return {ReadStatus::PeerClosed, 0, {}};
  int err = WSAGetLastError();
  if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK) return {ReadStatus::TimedOut, 0, {}};
  if (err == WSAECONNRESET || err == WSAECONNABORTED) return {ReadStatus::PeerClosed, 0, {}};
  return {ReadStatus::Error, 0, system_text(err)};
}

Socket::ReadResult Socket::read_available(char* buf, std::size_t capacity) {
  // Winsock has no per-call non-blocking flag: ask select first (readable also
  // covers a closed or reset connection, which recv then reports at once).
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(raw(s_), &readable);
  timeval zero{};
  const int ready = select(0, &readable, nullptr, nullptr, &zero);
  if (ready == SOCKET_ERROR) return {ReadStatus::Error, 0, system_text(WSAGetLastError())};
  if (ready == 0) return {ReadStatus::TimedOut, 0, {}};
  return read_some(buf, capacity);
}

Status Socket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    int chunk = bytes.size() > 1 << 30 ? 1 << 30 : static_cast<int>(bytes.size());
    int n = send(raw(s_), bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) return fail(system_text(WSAGetLastError()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Socket::close() {
  if (valid()) {
    closesocket(raw(s_));
    s_ = invalid_native();
  }
}

Result<Listener> Listener::listen_loopback(std::uint16_t port) {
  ensure_winsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail(system_text(WSAGetLastError()));
  Socket guard(static_cast<NativeSocket>(s));
  // Exclusive use: a second instance must fail to bind instead of sharing the port.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR ||
      listen(s, SOMAXCONN) == SOCKET_ERROR) {
    return fail(system_text(WSAGetLastError()));
  }
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  Listener l;
  l.socket_ = std::move(guard);
  l.port_ = ntohs(addr.sin_port);
  return l;
}

Result<Socket> Listener::accept() {
  SOCKET s = ::accept(raw(socket_.native()), nullptr, nullptr);
  if (s == INVALID_SOCKET) return fail(system_text(WSAGetLastError()));
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return Socket(static_cast<NativeSocket>(s));
}

Result<std::pair<Socket, Socket>> socket_pair() {
  // No socketpair on Windows: a loopback listener joins the two ends.
  auto listener = Listener::listen_loopback(0);
  if (!listener) return fail(listener.error());
  SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (c == INVALID_SOCKET) return fail(system_text(WSAGetLastError()));
  Socket client(static_cast<NativeSocket>(c));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listener->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    return fail(system_text(WSAGetLastError()));
  }
  auto server = listener->accept();
  if (!server) return fail(server.error());
  return std::pair<Socket, Socket>(std::move(server.value()), std::move(client));
}

}  // namespace talvoro
