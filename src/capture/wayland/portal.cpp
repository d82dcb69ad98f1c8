#include "capture/wayland/portal.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace talvoro::wayland {
namespace {

constexpr char portal_name[] = "org.freedesktop.portal.Desktop";
constexpr char portal_path[] = "/org/freedesktop/portal/desktop";
constexpr char screencast_interface[] = "org.freedesktop.portal.ScreenCast";
constexpr char request_interface[] = "org.freedesktop.portal.Request";
constexpr char session_interface[] = "org.freedesktop.portal.Session";
// Calls answer at once; only the answers to requests wait for the person.
constexpr std::uint64_t call_timeout_us = 5'000'000;
// A chooser left open this long counts as cancelled, so a forgotten one frees the session.
constexpr std::chrono::minutes answer_limit{5};

struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
  std::string text(int r) const {
    if (error.message && *error.message) return error.message;
    return std::strerror(-r);
  }
};

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

struct Slot {
  sd_bus_slot* s = nullptr;
  ~Slot() { sd_bus_slot_unref(s); }
};

PortalRefusal failed(std::string text) { return PortalRefusal{PortalRefusal::Kind::Failed, std::move(text)}; }

Result<std::uint32_t> read_u32_property(sd_bus* bus, const char* name) {
  BusError error;
  std::uint32_t value = 0;
  const int r =
      sd_bus_get_property_trivial(bus, portal_name, portal_path, screencast_interface, name, &error.error, 'u', &value);
  if (r < 0) return fail(error.text(r));
  return value;
}

Result<PortalOffer> read_offer(sd_bus* bus) {
  PortalOffer offer;
  auto version = read_u32_property(bus, "version");
  if (!version) return fail(version.error());
  offer.version = version.value();
  auto types = read_u32_property(bus, "AvailableSourceTypes");
  if (!types) return fail(types.error());
  offer.source_types = types.value();
  // Version 1 portals have no cursor modes: the compositor decides.
  if (offer.version >= 2) {
    auto modes = read_u32_property(bus, "AvailableCursorModes");
    if (modes) offer.cursor_modes = modes.value();
  }
  return offer;
}

int append_string(sd_bus_message* m, const char* key, const std::string& value) {
  return sd_bus_message_append(m, "{sv}", key, "s", value.c_str());
}

int append_u32(sd_bus_message* m, const char* key, std::uint32_t value) {
  return sd_bus_message_append(m, "{sv}", key, "u", value);
}

// One variant holding a string or an object path (the interface's description types
// session_handle `o`; portals long sent it as `s`), into `out`.
int read_variant_text(sd_bus_message* m, std::string& out) {
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, nullptr, &contents);
  if (r < 0) return r;
  if (!contents || (std::strcmp(contents, "s") != 0 && std::strcmp(contents, "o") != 0)) {
    return sd_bus_message_skip(m, "v");
  }
  const char type = contents[0];
  r = sd_bus_message_enter_container(m, 'v', contents);
  if (r < 0) return r;
  const char* text = nullptr;
  r = sd_bus_message_read_basic(m, type, &text);
  if (r < 0) return r;
  out = text ? text : "";
  return sd_bus_message_exit_container(m);
}

}  // namespace

// What a Response carries: the code and the results we use.
struct ScreenCastSession::Answer {
  bool arrived = false;
  std::uint32_t code = static_cast<std::uint32_t>(ResponseCode::Ended);
  std::string session_handle;
  std::string restore_token;
  std::optional<std::uint32_t> node;
};

namespace {

// The `streams` variant a(ua{sv}): the first stream's node.
int read_streams(sd_bus_message* m, std::optional<std::uint32_t>& first) {
  int r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
  if (r < 0) return sd_bus_message_skip(m, "v");
  r = sd_bus_message_enter_container(m, 'a', "(ua{sv})");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
    std::uint32_t node = 0;
    r = sd_bus_message_read(m, "u", &node);
    if (r < 0) return r;
    if (!first) first = node;
    r = sd_bus_message_skip(m, "a{sv}");
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

namespace {

int on_response(sd_bus_message* m, void* data, sd_bus_error*) {
  auto& answer = *static_cast<ScreenCastSession::Answer*>(data);
  answer.arrived = true;
  if (sd_bus_message_read(m, "u", &answer.code) < 0) {
    answer.code = static_cast<std::uint32_t>(ResponseCode::Ended);
    return 0;
  }
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return 0;
    int r = 0;
    if (std::strcmp(key, "session_handle") == 0) {
      r = read_variant_text(m, answer.session_handle);
    } else if (std::strcmp(key, "restore_token") == 0) {
      r = read_variant_text(m, answer.restore_token);
    } else if (std::strcmp(key, "streams") == 0) {
      r = read_streams(m, answer.node);
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0 || sd_bus_message_exit_container(m) < 0) return 0;
  }
  return 0;
}

int on_closed(sd_bus_message*, void* data, sd_bus_error*) {
  *static_cast<bool*>(data) = true;
  return 0;
}

// The unique name that owns the portal's well-known one: signals are matched on it, since
// a match on the well-known name is not checked on our side, and any program may send
// a signal straight to us.
Result<std::string> portal_owner(sd_bus* bus) {
  BusError error;
  Message reply;
  const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetNameOwner", &error.error, &reply.m, "s", portal_name);
  if (r < 0) return fail(error.text(r));
  const char* owner = nullptr;
  if (sd_bus_message_read(reply.m, "s", &owner) < 0 || !owner || *owner != ':') return fail("o portal nao tem dono");
  return std::string(owner);
}

}  // namespace

std::uint32_t choose_cursor_mode(std::uint32_t offered) {
  if (offered & cursor_embedded) return cursor_embedded;
  if (offered & cursor_metadata) return cursor_metadata;
  if (offered & cursor_hidden) return cursor_hidden;
  return 0;
}

Result<PortalOffer> query_portal() {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_user(&bus);
  if (r < 0) return fail(std::string("sem barramento de sessao: ") + std::strerror(-r));
  auto offer = read_offer(bus);
  sd_bus_flush_close_unref(bus);
  return offer;
}

Result<std::unique_ptr<ScreenCastSession>> ScreenCastSession::open() {
  std::unique_ptr<ScreenCastSession> session(new ScreenCastSession());
  const int r = sd_bus_open_user(&session->bus_);
  if (r < 0) return fail(std::string("sem barramento de sessao: ") + std::strerror(-r));
  auto offer = read_offer(session->bus_);
  if (!offer) return fail(offer.error());
  session->offer_ = offer.value();
  auto owner = portal_owner(session->bus_);
  if (!owner) return fail(owner.error());
  session->portal_owner_ = owner.value();
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(session->bus_, &unique) < 0 || !unique) return fail("sem nome no barramento");
  // Request paths spell ":1.42" as "1_42".
  for (const char* c = unique + 1; *c; ++c) session->sender_ += *c == '.' ? '_' : *c;
  return session;
}

ScreenCastSession::~ScreenCastSession() { close(); }

template <typename Append>
std::optional<PortalRefusal> ScreenCastSession::request(const char* method, bool on_session, Append append,
                                                        Answer& answer) {
  static std::atomic<unsigned> process_tokens{0};
  const std::string token =
      "talvoro" + std::to_string(getpid()) + "_" + std::to_string(++process_tokens) + "_" + std::to_string(++tokens_);
  const std::string request_path = std::string(portal_path) + "/request/" + sender_ + "/" + token;
  // The match comes before the call, so an answer that is quicker than the call's reply is not lost.
  Slot slot;
  int r = sd_bus_match_signal(bus_, &slot.s, portal_owner_.c_str(), request_path.c_str(), request_interface, "Response",
                              on_response, &answer);
  if (r < 0) return failed(std::strerror(-r));

  Message call;
  r = sd_bus_message_new_method_call(bus_, &call.m, portal_name, portal_path, screencast_interface, method);
  if (r >= 0 && on_session) r = sd_bus_message_append(call.m, "o", session_.c_str());
  if (r >= 0) r = append(call.m, token);
  if (r < 0) return failed(std::strerror(-r));
  BusError error;
  Message reply;
  r = sd_bus_call(bus_, call.m, call_timeout_us, &error.error, &reply.m);
  if (r < 0) return failed(error.text(r));

  const auto limit = std::chrono::steady_clock::now() + answer_limit;
  while (!answer.arrived) {
    r = sd_bus_process(bus_, nullptr);
    if (r < 0) return failed(std::strerror(-r));
    if (r > 0) continue;
    if (std::chrono::steady_clock::now() >= limit) {
      return PortalRefusal{PortalRefusal::Kind::Cancelled, "a escolha da tela ficou sem resposta"};
    }
    r = sd_bus_wait(bus_, 200'000);
    if (r < 0) return failed(std::strerror(-r));
  }
  switch (static_cast<ResponseCode>(answer.code)) {
    case ResponseCode::Success:
      return std::nullopt;
    case ResponseCode::Cancelled:
      return PortalRefusal{PortalRefusal::Kind::Cancelled, "a escolha da tela foi cancelada"};
    default:
      return PortalRefusal{PortalRefusal::Kind::Refused, "o sistema recusou a captura da tela"};
  }
}

std::optional<PortalRefusal> ScreenCastSession::create_session() {
  Answer answer;
  auto refusal = request(
      "CreateSession", false,
      [](sd_bus_message* m, const std::string& token) {
        int r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r >= 0) r = append_string(m, "handle_token", token);
        if (r >= 0) r = append_string(m, "session_handle_token", token);
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
      },
      answer);
  if (refusal) return refusal;
  if (answer.session_handle.empty()) return failed("o portal nao deu a sessao");
  session_ = answer.session_handle;
  const int r = sd_bus_match_signal(bus_, nullptr, portal_owner_.c_str(), session_.c_str(), session_interface, "Closed",
                                    on_closed, &closed_by_portal_);
  if (r < 0) return failed(std::strerror(-r));
  return std::nullopt;
}

std::optional<PortalRefusal> ScreenCastSession::select_sources(const SourceSelection& selection) {
  Answer answer;
  const std::uint32_t version = offer_.version;
  return request(
      "SelectSources", true,
      [&](sd_bus_message* m, const std::string& token) {
        int r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r >= 0) r = append_string(m, "handle_token", token);
        if (r >= 0) r = append_u32(m, "types", selection.type);
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "multiple", "b", 0);
        if (r >= 0 && version >= 2 && selection.cursor_mode != 0) {
          r = append_u32(m, "cursor_mode", selection.cursor_mode);
        }
        if (version >= 4) {
          // Kept until the person revokes it, so the next share of this source asks nothing.
          if (r >= 0) r = append_u32(m, "persist_mode", static_cast<std::uint32_t>(PersistMode::UntilRevoked));
          if (r >= 0 && !selection.restore_token.empty()) {
            r = append_string(m, "restore_token", selection.restore_token);
          }
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
      },
      answer);
}

std::optional<PortalRefusal> ScreenCastSession::start(StartedCast& started) {
  Answer answer;
  auto refusal = request(
      "Start", true,
      [](sd_bus_message* m, const std::string& token) {
        int r = sd_bus_message_append(m, "s", "");
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r >= 0) r = append_string(m, "handle_token", token);
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
      },
      answer);
  if (refusal) return refusal;
  if (!answer.node) return failed("o portal nao deu nenhum fluxo");
  started.node = *answer.node;
  started.restore_token = answer.restore_token;
  return std::nullopt;
}

Result<int> ScreenCastSession::open_pipewire_remote() {
  BusError error;
  Message reply;
  int r = sd_bus_call_method(bus_, portal_name, portal_path, screencast_interface, "OpenPipeWireRemote", &error.error,
                             &reply.m, "oa{sv}", session_.c_str(), 0);
  if (r < 0) return fail(error.text(r));
  int fd = -1;
  r = sd_bus_message_read(reply.m, "h", &fd);
  if (r < 0) return fail(std::strerror(-r));
  // The message owns its descriptor.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return fail(std::strerror(errno));
  return own;
}

int ScreenCastSession::bus_fd() const { return bus_ ? sd_bus_get_fd(bus_) : -1; }

bool ScreenCastSession::process_bus() {
  if (!bus_) return true;
  int r = 0;
  while ((r = sd_bus_process(bus_, nullptr)) > 0) {
  }
  return closed_by_portal_ || r < 0;
}

void ScreenCastSession::close() {
  if (!bus_) return;
  if (!session_.empty() && !closed_by_portal_) {
    BusError error;
    sd_bus_call_method(bus_, portal_name, session_.c_str(), session_interface, "Close", &error.error, nullptr, "");
  }
  sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
}

}  // namespace talvoro::wayland
