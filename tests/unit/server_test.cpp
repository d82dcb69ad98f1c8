#include "server/listener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/settings.h"
#include "server/access.h"

namespace talvoro {
namespace {

std::string client_frame(std::uint8_t first, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(first));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
  return f;
}

std::string handshake(std::string_view origin_line) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         (origin_line.empty() ? "" : std::string(origin_line) + "\r\n") + "\r\n";
}

// Records what the server handed over; answers with a fixed text so dispatch shows.
class RecordingHandlers final : public RequestHandlers {
 public:
  std::string called;
  std::string proof;
  Status serve_list(WsConnection& conn, std::string_view list_proof) override {
    called = "list";
    proof = list_proof;
    (void)conn.send_text(R"({"monitors":[],"windows":[]})");
    return {};
  }
  Status start_share(WsConnection&, const ShareRequest& request) override {
    called = "start " + request.kind_text + (request.kind == SourceKind::Monitor ? " (monitor) " : " (window) ") +
             (request.id ? std::to_string(*request.id) : "-");
    proof = request.proof;
    return fail("recusado pelo teste");
  }
};

constexpr std::string_view test_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A ticket as the shell page makes it, good for `life` from now.
std::string ticket(std::string_view use, std::string_view kind = "", std::string_view id = "",
                   std::string_view nonce = "nonce-0123456789ab",
                   std::chrono::milliseconds life = std::chrono::seconds(10), std::string_view key = test_key) {
  const std::string expiry = std::to_string(now_ms() + life.count());
  return expiry + "." + std::string(nonce) + "." + ticket_mac(key, use, kind, id, expiry, nonce);
}

std::string list_request(std::string_view nonce = "nonce-0123456789ab") {
  return R"({"op":"list","ticket":")" + ticket("list", "", "", nonce) + R"("})";
}

std::string start_request(std::string_view kind, std::string_view id) {
  return R"({"id":")" + std::string(id) + R"(","kind":")" + std::string(kind) + R"(","op":"start","ticket":")" +
         ticket("start", kind, id) + R"("})";
}

struct Outcome {
  Status status;
  std::string called;
  std::string reply;  // everything the client received
  std::string proof;  // what the handler was given for its reply
};

// Runs handle_connection on one end of a socket pair while the client writes `bytes`
// and then, unless `hold_open`, shuts its end.
Outcome run(const std::string& bytes, bool hold_open = false, CaptureAccess* shared_access = nullptr) {
  CaptureAccess own_access{std::string(test_key), "talvoro://talvoro"};
  CaptureAccess& access = shared_access ? *shared_access : own_access;
  auto pair = socket_pair();
  EXPECT_TRUE(pair.ok());
  Socket server = std::move(pair.value().first);
  Socket client = std::move(pair.value().second);
  RecordingHandlers handlers;
  Outcome out{Status{}, {}, {}, {}};
  std::thread serving([&] {
    out.status = handle_connection(server, handlers, access);
    server.close();
  });
  (void)client.write_all(bytes);
  (void)client.set_receive_timeout(std::chrono::milliseconds(100));
  char buf[4096];
  for (;;) {
    auto r = client.read_some(buf, sizeof buf);
    if (r.status == Socket::ReadStatus::Data) {
      out.reply.append(buf, r.size);
      continue;
    }
    if (r.status == Socket::ReadStatus::TimedOut && !hold_open) {
      client.close();  // a silent peer gone: the server must notice
      break;
    }
    if (r.status != Socket::ReadStatus::TimedOut) break;
  }
  serving.join();
  out.called = handlers.called;
  out.proof = handlers.proof;
  return out;
}

class ServerDispatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(write_settings_file({"http://127.0.0.1:8080/sala", "off", ""})); }
  void TearDown() override { std::filesystem::remove(settings_path()); }
};

TEST_F(ServerDispatch, RequestsReachTheirHandlers) {
  const std::string ok = handshake("Origin: http://127.0.0.1:8080");
  struct Case {
    const char* name;
    std::string after_upgrade;
    std::string called;
    std::string error;  // empty: success
  } cases[] = {
      {"list", client_frame(0x81, list_request()), "list", ""},
      {"start", client_frame(0x81, start_request("monitor", "2")), "start monitor (monitor) 2", "recusado pelo teste"},
      {"start, capital kind", client_frame(0x81, start_request("Monitor", "+7")), "start Monitor (window) 7",
       "recusado pelo teste"},
      {"start, id not a number", client_frame(0x81, start_request("window", "7a")), "start window (window) -",
       "recusado pelo teste"},
      {"binary, ping, then list",
       client_frame(0x82, "\x01\x02") + client_frame(0x89, "p") + client_frame(0x81, list_request()), "list", ""},
      {"fragmented request",
       client_frame(0x01, list_request().substr(0, 10)) + client_frame(0x80, list_request().substr(10)), "list", ""},
      {"capital op", client_frame(0x81, R"({"op":"LIST"})"), "", "pedido desconhecido"},
      {"close frame first", client_frame(0x88, ""), "", "conexao fechada"},
      {"peer leaves", "", "", "conexao fechada"},
      {"id as number", client_frame(0x81, R"({"op":"start","kind":"window","id":5})"), "", "json.exception"},
      {"trailing text", client_frame(0x81, R"({"op":"list"} x)"), "", "json.exception"},
      {"unmasked frame", "\x81\x02hi", "", "mascara"},
  };
  for (const auto& c : cases) {
    Outcome out = run(ok + c.after_upgrade);
    EXPECT_NE(out.reply.find("101 Switching Protocols"), std::string::npos) << c.name;
    EXPECT_EQ(out.called, c.called) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(out.status) << c.name << ": " << out.status.error();
    } else {
      ASSERT_FALSE(out.status) << c.name;
      EXPECT_NE(out.status.error().find(c.error), std::string::npos) << c.name << ": " << out.status.error();
    }
  }
}

TEST_F(ServerDispatch, PingIsAnsweredWithTheSamePayload) {
  Outcome out =
      run(handshake("Origin: http://127.0.0.1:8080") + client_frame(0x89, "eco") + client_frame(0x81, list_request()));
  EXPECT_NE(out.reply.find(std::string("\x8A\x03") + "eco"), std::string::npos);
}

TEST_F(ServerDispatch, ForeignOrMissingOriginGets403) {
  for (const char* line : {"Origin: http://127.0.0.1:9999", "Origin: https://127.0.0.1:8080", ""}) {
    Outcome out = run(handshake(line) + client_frame(0x81, list_request()));
    EXPECT_TRUE(out.reply.starts_with("HTTP/1.1 403")) << line;
    EXPECT_EQ(out.called, "") << line;
    EXPECT_FALSE(out.status) << line;
  }
}

TEST_F(ServerDispatch, OriginFollowsTheSettingsFile) {
  ASSERT_TRUE(write_settings_file({"https://Nova.Exemplo.org:443/", "off", ""}));
  EXPECT_TRUE(run(handshake("Origin: http://127.0.0.1:8080")).reply.starts_with("HTTP/1.1 403"));
  EXPECT_EQ(run(handshake("Origin: https://nova.exemplo.org") + client_frame(0x81, list_request())).called, "list");
}

// The shell's pages list (the engine calls their origin "null"); only the room's pages start.
TEST_F(ServerDispatch, TheShellsOwnPagesListAndOnlyTheRoomStarts) {
  for (const char* origin : {"Origin: talvoro://talvoro", "Origin: null"}) {
    EXPECT_EQ(run(handshake(origin) + client_frame(0x81, list_request())).called, "list") << origin;
    Outcome start = run(handshake(origin) + client_frame(0x81, start_request("monitor", "1")));
    EXPECT_EQ(start.called, "") << origin;
    ASSERT_FALSE(start.status);
    EXPECT_EQ(start.status.error(), "pedido de inicio fora da sala");
  }
  EXPECT_TRUE(run(handshake("Origin: talvoro://outro")).reply.starts_with("HTTP/1.1 403"));
}

// The Origin header is the client's to write: without a ticket made with this run's key,
// a request from the room's own origin gets nothing but the refusal, and no handler runs.
TEST_F(ServerDispatch, OnlyAGoodUnusedTicketReachesAHandler) {
  const std::string ok = handshake("Origin: http://127.0.0.1:8080");
  const std::string other_key(64, 'f');
  const std::string expiry = std::to_string(now_ms() + 5000);
  struct Case {
    const char* what;
    std::string request;
    std::string error;
  } cases[] = {
      {"no ticket", R"({"op":"list"})", "pedido sem bilhete"},
      {"ticket not a text", R"({"op":"list","ticket":7})", "pedido sem bilhete"},
      {"list ticket for a start", R"({"id":"2","kind":"monitor","op":"start","ticket":")" + ticket("list") + R"("})",
       "bilhete invalido"},
      {"start ticket for another source",
       R"({"id":"3","kind":"monitor","op":"start","ticket":")" + ticket("start", "monitor", "2") + R"("})",
       "bilhete invalido"},
      {"start ticket for another kind",
       R"({"id":"2","kind":"window","op":"start","ticket":")" + ticket("start", "monitor", "2") + R"("})",
       "bilhete invalido"},
      {"another key",
       R"({"op":"list","ticket":")" + ticket("list", "", "", "nonce-0123456789ab", std::chrono::seconds(5), other_key) +
           R"("})",
       "bilhete invalido"},
      {"expired",
       R"({"op":"list","ticket":")" + ticket("list", "", "", "nonce-0123456789ab", std::chrono::milliseconds(-1)) +
           R"("})",
       "bilhete vencido"},
      {"too far ahead",
       R"({"op":"list","ticket":")" + ticket("list", "", "", "nonce-0123456789ab", std::chrono::minutes(5)) + R"("})",
       "bilhete vencido"},
      {"short nonce", R"({"op":"list","ticket":")" + ticket("list", "", "", "short") + R"("})", "bilhete malformado"},
      {"nonce with a dot",
       R"({"op":"list","ticket":")" + expiry + ".nonce.0123456789abcdef." +
           ticket_mac(test_key, "list", "", "", expiry, "nonce.0123456789abcdef") + R"("})",
       "bilhete"},
      {"expiry not a number", R"({"op":"list","ticket":"soon.nonce-0123456789ab.00"})", "bilhete malformado"},
      {"mac cut short", R"({"op":"list","ticket":")" + ticket("list").substr(0, 60) + R"("})", "bilhete invalido"},
  };
  for (const auto& c : cases) {
    Outcome out = run(ok + client_frame(0x81, c.request));
    EXPECT_EQ(out.called, "") << c.what;
    ASSERT_FALSE(out.status) << c.what;
    EXPECT_NE(out.status.error().find(c.error), std::string::npos) << c.what << ": " << out.status.error();
    EXPECT_NE(out.reply.find(refused_reply), std::string::npos) << c.what;
  }
}

TEST_F(ServerDispatch, ATicketIsUsedOnceAndTheReplyProvesTheKey) {
  CaptureAccess access{std::string(test_key), "talvoro://talvoro"};
  const std::string request =
      handshake("Origin: http://127.0.0.1:8080") + client_frame(0x81, list_request("once-0123456789abcd"));
  Outcome first = run(request, false, &access);
  EXPECT_EQ(first.called, "list");
  EXPECT_EQ(first.proof, server_proof(test_key, "once-0123456789abcd"));
  EXPECT_NE(first.proof, server_proof(std::string(64, 'f'), "once-0123456789abcd"));
  Outcome replay = run(request, false, &access);
  EXPECT_EQ(replay.called, "");
  ASSERT_FALSE(replay.status);
  EXPECT_NE(replay.status.error().find("bilhete ja usado"), std::string::npos);
}

TEST_F(ServerDispatch, MalformedUpgradeFailsAtOnceWithoutWaiting) {
  Outcome out = run("POST / HTTP/1.1\r\n\r\n", /*hold_open=*/true);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.reply.starts_with("HTTP/1.1 400"));
}

}  // namespace
}  // namespace talvoro
