#include "server/listener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/settings.h"

namespace talvoro {
namespace {

std::string client_frame(std::uint8_t first, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(first));
  f.push_back(static_cast<char>(0x80 | payload.size()));  // short payloads only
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
  Status serve_list(WsConnection& conn) override {
    called = "list";
    (void)conn.send_text(R"({"monitors":[],"windows":[]})");
    return {};
  }
  Status start_share(WsConnection&, const ShareRequest& request) override {
    called = "start " + request.kind_text + (request.kind == SourceKind::Monitor ? " (monitor) " : " (window) ") +
             (request.id ? std::to_string(*request.id) : "-");
    return fail("recusado pelo teste");
  }
};

struct Outcome {
  Status status;
  std::string called;
  std::string reply;  // everything the client received
};

// Runs handle_connection on one end of a socket pair while the client writes `bytes`
// and then, unless `hold_open`, shuts its end.
Outcome run(const std::string& bytes, bool hold_open = false) {
  auto pair = socket_pair();
  EXPECT_TRUE(pair.ok());
  Socket server = std::move(pair.value().first);
  Socket client = std::move(pair.value().second);
  RecordingHandlers handlers;
  Outcome out{Status{}, {}, {}};
  std::thread serving([&] {
    out.status = handle_connection(server, handlers);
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
      {"list", client_frame(0x81, R"({"op":"list"})"), "list", ""},
      {"list with extras", client_frame(0x81, R"({"op":"list","kind":"window","id":"7"})"), "list", ""},
      {"start", client_frame(0x81, R"({"op":"start","kind":"monitor","id":"2"})"), "start monitor (monitor) 2",
       "recusado pelo teste"},
      {"start, capital kind", client_frame(0x81, R"({"op":"start","kind":"Monitor","id":"+7"})"),
       "start Monitor (window) 7", "recusado pelo teste"},
      {"start, id not a number", client_frame(0x81, R"({"op":"start","kind":"window","id":"7a"})"),
       "start window (window) -", "recusado pelo teste"},
      {"start without kind and id", client_frame(0x81, R"({"op":"start"})"), "start  (window) -",
       "recusado pelo teste"},
      {"binary, ping, then list",
       client_frame(0x82, "\x01\x02") + client_frame(0x89, "p") + client_frame(0x81, R"({"op":"list"})"), "list", ""},
      {"fragmented request", client_frame(0x01, R"({"op":)") + client_frame(0x80, R"("list"})"), "list", ""},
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
  Outcome out = run(handshake("Origin: http://127.0.0.1:8080") + client_frame(0x89, "eco") +
                    client_frame(0x81, R"({"op":"list"})"));
  EXPECT_NE(out.reply.find(std::string("\x8A\x03") + "eco"), std::string::npos);
}

TEST_F(ServerDispatch, ForeignOrMissingOriginGets403) {
  for (const char* line : {"Origin: http://127.0.0.1:9999", "Origin: https://127.0.0.1:8080", "Origin: null", ""}) {
    Outcome out = run(handshake(line) + client_frame(0x81, R"({"op":"list"})"));
    EXPECT_TRUE(out.reply.starts_with("HTTP/1.1 403")) << line;
    EXPECT_EQ(out.called, "") << line;
    EXPECT_FALSE(out.status) << line;
  }
}

TEST_F(ServerDispatch, OriginFollowsTheSettingsFile) {
  ASSERT_TRUE(write_settings_file({"https://Nova.Exemplo.org:443/", "off", ""}));
  EXPECT_TRUE(run(handshake("Origin: http://127.0.0.1:8080")).reply.starts_with("HTTP/1.1 403"));
  EXPECT_EQ(run(handshake("Origin: https://nova.exemplo.org") + client_frame(0x81, R"({"op":"list"})")).called, "list");
}

TEST_F(ServerDispatch, MalformedUpgradeFailsAtOnceWithoutWaiting) {
  Outcome out = run("POST / HTTP/1.1\r\n\r\n", /*hold_open=*/true);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.reply.starts_with("HTTP/1.1 400"));
}

}  // namespace
}  // namespace talvoro
