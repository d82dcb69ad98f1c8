#pragma once
// A connected TCP socket owned by one thread, with one body per platform
// (POSIX here, Winsock in win32/). Reads honour the receive time-out set on it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace talvoro {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

class Socket {
 public:
  enum class ReadStatus { Data, TimedOut, PeerClosed, Error };
  struct ReadResult {
    ReadStatus status;
    std::size_t size = 0;  // bytes read when Data
    std::string error;     // system text when Error
  };

  Socket() = default;
  explicit Socket(NativeSocket s) : s_(s) {}
  ~Socket();
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const;
  bool set_receive_timeout(std::chrono::milliseconds timeout);
  // A write that makes no progress for `timeout` fails instead of waiting for a peer
  // that stopped reading; what it wrote so far is lost with the connection.
  bool set_send_timeout(std::chrono::milliseconds timeout);
  ReadResult read_some(char* buf, std::size_t capacity);
  // Like read_some, but never waits: TimedOut when nothing has arrived.
  ReadResult read_available(char* buf, std::size_t capacity);
  Status write_all(std::string_view bytes);
  void close();
  NativeSocket native() const { return s_; }

 private:
  NativeSocket s_ = invalid_native();
  static NativeSocket invalid_native();
};

// Listening side. `listen_loopback` binds 127.0.0.1:port; the failure carries the
// system's error text. `accept` blocks; a failure is reported, never thrown.
class Listener {
 public:
  static Result<Listener> listen_loopback(std::uint16_t port);
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();
  Result<Socket> accept();
  std::uint16_t port() const { return port_; }

 private:
  Listener() = default;
  Socket socket_;
  std::uint16_t port_ = 0;
};

// A connected pair of local stream sockets, for tests that drive one end by hand.
Result<std::pair<Socket, Socket>> socket_pair();

}  // namespace talvoro
