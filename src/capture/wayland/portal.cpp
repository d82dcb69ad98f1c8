#include "capture/wayland/portal.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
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

// What a Response carries: the code and the results we use.
struct Answer {
  bool arrived = false;
  std::uint32_t code = 2;
  std::string session_handle;
  std::string restore_token;
  std::optional<std::uint32_t> node;
};

// One variant holding a string, into `out`.
int read_variant_string(sd_bus_message* m, std::string& out) {
  const char* text = nullptr;
  int r = sd_bus_message_enter_container(m, 'v', "s");
  if (r < 0) return sd_bus_message_skip(m, "v");
  r = sd_bus_message_read(m, "s", &text);
  if (r < 0) return r;
  out = text ? text : "";
  return sd_bus_message_exit_container(m);
}

// The `streams` variant a(ua{sv}): the first stream's node.
int read_streams(sd_bus_message* m, Answer& answer) {
  int r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
  if (r < 0) return sd_bus_message_skip(m, "v");
  r = sd_bus_message_enter_container(m, 'a', "(ua{sv})");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
    std::uint32_t node = 0;
    r = sd_bus_message_read(m, "u", &node);
    if (r < 0) return r;
    if (!answer.node) answer.node = node;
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

int on_response(sd_bus_message* m, void* data, sd_bus_error*) {
  auto& answer = *static_cast<Answer*>(data);
  answer.arrived = true;
  if (sd_bus_message_read(m, "u", &answer.code) < 0) {
    answer.code = 2;
    return 0;
  }
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return 0;
    int r = 0;
    if (std::strcmp(key, "session_handle") == 0) {
      r = read_variant_string(m, answer.session_handle);
    } else if (std::strcmp(key, "restore_token") == 0) {
      r = read_variant_string(m, answer.restore_token);
    } else if (std::strcmp(key, "streams") == 0) {
      r = read_streams(m, answer);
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
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(session->bus_, &unique) < 0 || !unique) return fail("sem nome no barramento");
  // Request paths spell ":1.42" as "1_42".
  for (const char* c = unique + 1; *c; ++c) session->sender_ += *c == '.' ? '_' : *c;
  return session;
}

ScreenCastSession::~ScreenCastSession() { close(); }

std::optional<PortalRefusal> ScreenCastSession::request(const char* method, bool with_session, std::uint32_t types,
                                                        std::uint32_t cursor_mode, const std::string& restore_token,
                                                        StartedCast* started) {
  static std::atomic<unsigned> process_tokens{0};
  const std::string token =
      "talvoro" + std::to_string(getpid()) + "_" + std::to_string(++process_tokens) + "_" + std::to_string(++tokens_);
  const std::string request_path = std::string(portal_path) + "/request/" + sender_ + "/" + token;
  Answer answer;
  // The match comes before the call, so an answer that is quicker than the call's reply is not lost.
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_match_signal(bus_, &slot, nullptr, request_path.c_str(), request_interface, "Response", on_response,
                              &answer);
  if (r < 0) return PortalRefusal{PortalRefusal::Kind::Failed, std::strerror(-r)};
  struct SlotGuard {
    sd_bus_slot* s;
    ~SlotGuard() { sd_bus_slot_unref(s); }
  } guard{slot};

  Message call;
  r = sd_bus_message_new_method_call(bus_, &call.m, portal_name, portal_path, screencast_interface, method);
  if (r >= 0 && with_session) r = sd_bus_message_append(call.m, "o", session_.c_str());
  if (r >= 0 && std::strcmp(method, "Start") == 0) r = sd_bus_message_append(call.m, "s", "");
  if (r >= 0) r = sd_bus_message_open_container(call.m, 'a', "{sv}");
  if (r >= 0) r = append_string(call.m, "handle_token", token);
  if (r >= 0 && std::strcmp(method, "CreateSession") == 0) r = append_string(call.m, "session_handle_token", token);
  if (r >= 0 && std::strcmp(method, "SelectSources") == 0) {
    r = append_u32(call.m, "types", types);
    if (r >= 0) r = sd_bus_message_append(call.m, "{sv}", "multiple", "b", 0);
    if (r >= 0 && offer_.version >= 2 && cursor_mode != 0) r = append_u32(call.m, "cursor_mode", cursor_mode);
    if (offer_.version >= 4) {
      // Kept until the person revokes it, so the next share of this source asks nothing.
      if (r >= 0) r = append_u32(call.m, "persist_mode", 2);
      if (r >= 0 && !restore_token.empty()) r = append_string(call.m, "restore_token", restore_token);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(call.m);
  if (r < 0) return PortalRefusal{PortalRefusal::Kind::Failed, std::strerror(-r)};
  BusError error;
  Message reply;
  r = sd_bus_call(bus_, call.m, call_timeout_us, &error.error, &reply.m);
  if (r < 0) return PortalRefusal{PortalRefusal::Kind::Failed, error.text(r)};

  const auto limit = std::chrono::steady_clock::now() + answer_limit;
  while (!answer.arrived) {
    r = sd_bus_process(bus_, nullptr);
    if (r < 0) return PortalRefusal{PortalRefusal::Kind::Failed, std::strerror(-r)};
    if (r > 0) continue;
    if (std::chrono::steady_clock::now() >= limit) {
      return PortalRefusal{PortalRefusal::Kind::Cancelled, "a escolha da tela ficou sem resposta"};
    }
    r = sd_bus_wait(bus_, 200'000);
    if (r < 0) return PortalRefusal{PortalRefusal::Kind::Failed, std::strerror(-r)};
  }
  if (answer.code == 1) return PortalRefusal{PortalRefusal::Kind::Cancelled, "a escolha da tela foi cancelada"};
  if (answer.code != 0) return PortalRefusal{PortalRefusal::Kind::Refused, "o sistema recusou a captura da tela"};
  if (std::strcmp(method, "CreateSession") == 0) {
    if (answer.session_handle.empty()) {
      return PortalRefusal{PortalRefusal::Kind::Failed, "o portal nao deu a sessao"};
    }
    session_ = answer.session_handle;
    r = sd_bus_match_signal(bus_, nullptr, nullptr, session_.c_str(), session_interface, "Closed", on_closed,
                            &closed_by_portal_);
    if (r < 0) return PortalRefusal{PortalRefusal::Kind::Failed, std::strerror(-r)};
  }
  if (started) {
    if (!answer.node) return PortalRefusal{PortalRefusal::Kind::Failed, "o portal nao deu nenhum fluxo"};
    started->node = *answer.node;
    started->restore_token = answer.restore_token;
  }
  return std::nullopt;
}

std::optional<PortalRefusal> ScreenCastSession::start(std::uint32_t types, std::uint32_t cursor_mode,
                                                      const std::string& restore_token, StartedCast& started) {
  if (auto refusal = request("CreateSession", false, 0, 0, {}, nullptr)) return refusal;
  if (auto refusal = request("SelectSources", true, types, cursor_mode, restore_token, nullptr)) return refusal;
  return request("Start", true, 0, 0, {}, &started);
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
