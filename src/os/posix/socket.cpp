#include "os/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvoro {
namespace {
std::string system_text(int err) { return std::string(std::strerror(err)) + " (erro " + std::to_string(err) + ")"; }
}  // namespace

NativeSocket Socket::invalid_native() { return -1; }

bool Socket::valid() const { return s_ >= 0; }

namespace {
bool set_timeout(int s, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}
}  // namespace

bool Socket::set_receive_timeout(std::chrono::milliseconds timeout) { return set_timeout(s_, SO_RCVTIMEO, timeout); }

bool Socket::set_send_timeout(std::chrono::milliseconds timeout) { return set_timeout(s_, SO_SNDTIMEO, timeout); }

namespace {
Socket::ReadResult receive(int s, char* buf, std::size_t capacity, int flags) {
  for (;;) {
    ssize_t n = ::recv(s, buf, capacity, flags);
    if (n > 0) return {Socket::ReadStatus::Data, static_cast<std::size_t>(n), {}};
    if (n == 0) return {Socket::ReadStatus::PeerClosed, 0, {}};
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return {Socket::ReadStatus::TimedOut, 0, {}};
    if (err == ECONNRESET || err == EPIPE) return {Socket::ReadStatus::PeerClosed, 0, {}};
    return {Socket::ReadStatus::Error, 0, system_text(err)};
  }
}
}  // namespace

Socket::ReadResult Socket::read_some(char* buf, std::size_t capacity) { return receive(s_, buf, capacity, 0); }

Socket::ReadResult Socket::read_available(char* buf, std::size_t capacity) {
  return receive(s_, buf, capacity, MSG_DONTWAIT);
}

Status Socket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(s_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Socket::close() {
  if (s_ >= 0) {
    ::close(s_);
    s_ = -1;
  }
}

Result<Listener> Listener::listen_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_text(errno));
  Socket guard(fd);
  // On Linux this only lets a restart bind over connections left in TIME_WAIT (the
  // server closes first); a second listener on the port is still refused.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    return fail(system_text(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Listener l;
  l.socket_ = std::move(guard);
  l.port_ = ntohs(addr.sin_port);
  return l;
}

Result<Socket> Listener::accept() {
  for (;;) {
    int fd = ::accept4(socket_.native(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Socket(fd);
    }
    if (errno == EINTR) continue;
    return fail(system_text(errno));
  }
}

Result<std::pair<Socket, Socket>> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(system_text(errno));
  return std::pair<Socket, Socket>(Socket(fds[0]), Socket(fds[1]));
}

}  // namespace talvoro
