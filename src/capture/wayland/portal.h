#pragma once
// The desktop's ScreenCast portal over the D-Bus session bus: what it offers, and one
// call per method of a screen-cast session. The portal ends a session when its caller's
// bus connection ends, so every session has a connection of its own, held until the
// share ends. Answers and Closed are taken only from the portal's own connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/result.h"

struct sd_bus;

namespace talvoro::wayland {

// Bits of AvailableSourceTypes and the `types` option.
enum SourceType : std::uint32_t { source_monitor = 1, source_window = 2 };
// Bits of AvailableCursorModes and the `cursor_mode` option.
enum CursorMode : std::uint32_t { cursor_hidden = 1, cursor_embedded = 2, cursor_metadata = 4 };
// The `persist_mode` option.
enum class PersistMode : std::uint32_t { None = 0, WhileRunning = 1, UntilRevoked = 2 };
// A Response's code.
enum class ResponseCode : std::uint32_t { Success = 0, Cancelled = 1, Ended = 2 };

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

struct SourceSelection {
  SourceType type = source_monitor;
  std::uint32_t cursor_mode = 0;
  std::string restore_token;  // empty: the system asks
};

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
  // A new bus connection to the portal; the failure's text when the bus or the portal
  // is missing.
  static Result<std::unique_ptr<ScreenCastSession>> open();
  ~ScreenCastSession();
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;

  const PortalOffer& offer() const { return offer_; }

  // The methods, each waiting for its Response. Start waits as long as the system's
  // chooser stays open (at most 5 minutes). A refusal tells whether the person
  // cancelled or the system refused.
  std::optional<PortalRefusal> create_session();
  std::optional<PortalRefusal> select_sources(const SourceSelection& selection);
  std::optional<PortalRefusal> start(StartedCast& started);
  // OpenPipeWireRemote: a descriptor of our own (close-on-exec), or the failure.
  Result<int> open_pipewire_remote();

  // The bus connection, for a loop that watches Closed: its descriptor, and one round
  // of processing that answers true once the portal closed the session.
  int bus_fd() const;
  bool process_bus();

  // Closes the portal session (when one was made) and the connection.
  void close();

  // What a request's Response carried (read where it arrives).
  struct Answer;

 private:
  template <typename Append>
  std::optional<PortalRefusal> request(const char* method, bool on_session, Append append, Answer& answer);
  ScreenCastSession() = default;

  sd_bus* bus_ = nullptr;
  PortalOffer offer_;
  std::string portal_owner_;  // the unique name that owns the portal's name
  std::string sender_;        // our unique name as request paths spell it
  std::string session_;
  unsigned tokens_ = 0;
  bool closed_by_portal_ = false;
};

}  // namespace talvoro::wayland
