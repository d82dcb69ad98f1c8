#pragma once
// The desktop's ScreenCast portal over the D-Bus session bus: what it offers, and one
// screen-cast session from CreateSession to OpenPipeWireRemote. The portal ends a
// session when its caller's bus connection ends, so every session has a connection of
// its own, held until the share ends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/result.h"

struct sd_bus;

namespace talvoro::wayland {

// Bits of AvailableSourceTypes and the `types` option.
inline constexpr std::uint32_t source_monitor = 1;
inline constexpr std::uint32_t source_window = 2;
// Bits of AvailableCursorModes and the `cursor_mode` option.
inline constexpr std::uint32_t cursor_hidden = 1;
inline constexpr std::uint32_t cursor_embedded = 2;
inline constexpr std::uint32_t cursor_metadata = 4;

// What the portal says of itself.
struct PortalOffer {
  std::uint32_t version = 0;
  std::uint32_t source_types = 0;
  std::uint32_t cursor_modes = 0;
};

// Asks the session bus; a failure (no bus, no portal, no ScreenCast) carries its text.
Result<PortalOffer> query_portal();

// The cursor mode a share asks for: drawn in by the compositor where offered, else as
// metadata that we draw, else none.
std::uint32_t choose_cursor_mode(std::uint32_t offered);

struct StartedCast {
  std::uint32_t node = 0;     // the PipeWire node of the (first) stream
  std::string restore_token;  // empty when the portal gave none
};

// How a portal request ended other than with success.
struct PortalRefusal {
  enum class Kind { Cancelled, Refused, Failed } kind = Kind::Failed;
  std::string text;
};

class ScreenCastSession {
 public:
  // A session over a new bus connection; nullopt with the text when the bus is missing.
  static Result<std::unique_ptr<ScreenCastSession>> open();
  ~ScreenCastSession();
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;

  const PortalOffer& offer() const { return offer_; }

  // CreateSession, SelectSources and Start, waiting for each answer; the chooser of
  // the system may keep Start open as long as the person takes. `restore_token` empty:
  // the system asks. A refusal tells whether the person cancelled or the system refused.
  std::optional<PortalRefusal> start(std::uint32_t types, std::uint32_t cursor_mode, const std::string& restore_token,
                                     StartedCast& started);
  // OpenPipeWireRemote: a descriptor of our own (close-on-exec), or the failure.
  Result<int> open_pipewire_remote();

  // The bus connection, for a loop that watches Closed: its descriptor, and one round
  // of processing that answers true once the portal closed the session.
  int bus_fd() const;
  bool process_bus();

  // Closes the portal session (when one was made) and the connection.
  void close();

 private:
  ScreenCastSession() = default;
  std::optional<PortalRefusal> request(const char* method, bool with_session, std::uint32_t types,
                                       std::uint32_t cursor_mode, const std::string& restore_token,
                                       StartedCast* started);

  sd_bus* bus_ = nullptr;
  PortalOffer offer_;
  std::string sender_;  // our unique name as request paths spell it
  std::string session_;
  unsigned tokens_ = 0;
  bool closed_by_portal_ = false;
};

}  // namespace talvoro::wayland
