#include "os/socket.h"

#include <utility>

// Ownership moves the same way on every system; only opening and closing differ.
namespace talvoro {

Socket::~Socket() { close(); }

Socket::Socket(Socket&& o) noexcept : s_(std::exchange(o.s_, invalid_native())) {}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::exchange(o.s_, invalid_native());
  }
  return *this;
}

Listener::Listener(Listener&& o) noexcept = default;
Listener& Listener::operator=(Listener&& o) noexcept = default;
Listener::~Listener() = default;

}  // namespace talvoro
