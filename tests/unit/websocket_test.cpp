#include "server/websocket.h"

#include <gtest/gtest.h>

#include <random>

#include "server/origin.h"
#include "server/request.h"

namespace talvoro {
namespace {

std::string masked_frame(std::uint8_t first, std::string_view payload, std::uint32_t mask = 0x37FA213D) {
  std::string f;
  f.push_back(static_cast<char>(first));
  std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((std::uint64_t{n} >> (8 * i)) & 0xFF));
  }
  char m[4] = {static_cast<char>(mask >> 24), static_cast<char>(mask >> 16), static_cast<char>(mask >> 8),
               static_cast<char>(mask)};
  f.append(m, 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ m[i & 3]));
  return f;
}

const std::string kRequest =
    "GET /qualquer HTTP/1.1\r\nHost: 127.0.0.1:18772\r\nUpgrade: websocket\r\n"
    "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Origin: http://127.0.0.1:8080\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST(Upgrade, AcceptKeyFromTheRfcExample) {
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Upgrade, ParsesAWholeRequestAndWaitsForAPartialOne) {
  for (std::size_t cut = 0; cut < kRequest.size(); ++cut) {
    auto p = parse_upgrade_request(std::string_view(kRequest).substr(0, cut));
    ASSERT_EQ(p.status, HeadStatus::Incomplete) << "at " << cut << ": " << p.error;
  }
  auto p = parse_upgrade_request(kRequest + "\x81\x80");
  ASSERT_EQ(p.status, HeadStatus::Complete) << p.error;
  EXPECT_EQ(p.head_size, kRequest.size());
  EXPECT_EQ(p.request.path, "/qualquer");
  EXPECT_EQ(p.request.key, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(p.request.origin, "http://127.0.0.1:8080");
}

TEST(Upgrade, RejectsMalformedRequests) {
  auto replace = [](std::string from, std::string to) {
    std::string r = kRequest;
    r.replace(r.find(from), from.size(), to);
    return r;
  };
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"POST", replace("GET", "POST")},
      {"garbage start", "\x16\x03\x01 hello"},
      {"HTTP/1.0", replace("HTTP/1.1", "HTTP/1.0")},
      {"no upgrade header", replace("Upgrade: websocket\r\n", "")},
      {"upgrade to h2c", replace("Upgrade: websocket", "Upgrade: h2c")},
      {"no connection upgrade", replace("keep-alive, Upgrade", "keep-alive")},
      {"version 8", replace("Version: 13", "Version: 8")},
      {"short key", replace("dGhlIHNhbXBsZSBub25jZQ==", "abc=")},
      {"no key", replace("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "")},
      {"two origins", replace("Origin: http://127.0.0.1:8080\r\n", "Origin: http://a\r\nOrigin: http://b\r\n")},
      {"header without colon", replace("Host: 127.0.0.1:18772", "Host 127.0.0.1")},
      {"folded header", replace("Host: 127.0.0.1:18772\r\n", "Host: a\r\n b\r\n")},
      {"no path", replace("GET /qualquer", "GET  ")},
      {"oversized", "GET / HTTP/1.1\r\nX: " + std::string(ws_max_request_head, 'a')},
  };
  for (const auto& c : cases) {
    auto p = parse_upgrade_request(c.text);
    EXPECT_EQ(p.status, HeadStatus::Malformed) << c.name;
    EXPECT_FALSE(p.error.empty()) << c.name;
  }
}

// Lines end in CR LF only: a lone CR or LF or another control character would let a
// header (the Origin goes into the log when refused) read as two lines downstream.
TEST(Upgrade, RefusesControlCharactersInTheHead) {
  auto replace = [](std::string from, std::string to) {
    std::string r = kRequest;
    r.replace(r.find(from), from.size(), to);
    return r;
  };
  const std::string origin = "Origin: http://127.0.0.1:8080";
  struct Case {
    const char* name;
    std::string text;
    HeadStatus want;
  } cases[] = {
      {"lone LF in Origin", replace(origin, origin + "\nFORGED line"), HeadStatus::Malformed},
      {"lone CR in Origin", replace(origin, origin + "\rFORGED line"), HeadStatus::Malformed},
      {"LF ending a header", replace(origin + "\r\n", origin + "\n"), HeadStatus::Malformed},
      {"LF line ends throughout", "GET / HTTP/1.1\nUpgrade: websocket\n\n", HeadStatus::Malformed},
      {"NUL in a value", replace(origin, origin + std::string(1, '\0')), HeadStatus::Malformed},
      {"escape in a value", replace(origin, origin + "\x1b[2J"), HeadStatus::Malformed},
      {"DEL in a value", replace(origin, origin + "\x7f"), HeadStatus::Malformed},
      {"control in a name", replace("Host:", "Ho\x01st:"), HeadStatus::Malformed},
      {"tab in the path", replace("GET /qualquer", "GET /qual\tquer"), HeadStatus::Malformed},
      {"LF in the path", replace("GET /qualquer", "GET /qual\nquer"), HeadStatus::Malformed},
      // Refused before the head is whole: no blank line is awaited.
      {"lone LF, head unfinished", "GET / HTTP/1.1\r\nOrigin: a\nb", HeadStatus::Malformed},
      {"CR awaiting its LF", "GET / HTTP/1.1\r\nOrigin: a\r", HeadStatus::Incomplete},
      // HTAB may separate words of a value, and bytes above ASCII are not controls here.
      {"tab around a value", replace(origin, "Origin:\thttp://127.0.0.1:8080\t"), HeadStatus::Complete},
      {"UTF-8 in a value", replace("Host: 127.0.0.1:18772", "Host: s\xC3\xA3o"), HeadStatus::Complete},
  };
  for (const auto& c : cases) {
    auto p = parse_upgrade_request(c.text);
    EXPECT_EQ(p.status, c.want) << c.name << ": " << p.error;
    if (c.want == HeadStatus::Malformed) {
      EXPECT_FALSE(p.error.empty()) << c.name;
    }
  }
  // The head's own bytes only: a frame after it may hold any byte.
  auto p = parse_upgrade_request(kRequest + std::string("\x81\x80\n\r\0\x01", 6));
  EXPECT_EQ(p.status, HeadStatus::Complete) << p.error;
}

TEST(Upgrade, HeaderNamesAndTokensIgnoreCase) {
  std::string r =
      "GET / HTTP/1.1\r\nupgrade: WebSocket\r\nCONNECTION: upgrade\r\nsec-websocket-key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n";
  auto p = parse_upgrade_request(r);
  ASSERT_EQ(p.status, HeadStatus::Complete) << p.error;
  EXPECT_FALSE(p.request.origin.has_value());
}

TEST(FrameReader, ReassemblesFramesSplitAtEveryByte) {
  std::string big(70000, 'z');
  std::string stream = masked_frame(0x81, R"({"op":"list"})") + masked_frame(0x89, "ping!") +
                       masked_frame(0x02, "par") + masked_frame(0x8A, "pong") + masked_frame(0x80, "te") +
                       masked_frame(0x82, big) + masked_frame(0x88, "");
  const std::vector<std::pair<Opcode, std::string>> want = {
      {Opcode::Text, R"({"op":"list"})"}, {Opcode::Ping, "ping!"}, {Opcode::Pong, "pong"},
      {Opcode::Binary, "parte"},          {Opcode::Binary, big},   {Opcode::Close, ""}};
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    FrameReader reader;
    std::vector<std::pair<Opcode, std::string>> got;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      std::size_t step = round == 0 ? 1 : 1 + rng() % 300;
      reader.feed(std::string_view(stream).substr(pos, step));
      pos += step;
      WsMessage m;
      FrameReader::Next n;
      while ((n = reader.next(m)) == FrameReader::Next::Message) got.emplace_back(m.opcode, m.payload);
      ASSERT_EQ(n, FrameReader::Next::NeedMore) << reader.error();
    }
    ASSERT_EQ(got, want) << "round " << round;
  }
}

TEST(FrameReader, ProtocolErrors) {
  std::string unmasked = "\x81\x02hi";
  std::string huge_header = "\x82\xFF";
  huge_header += std::string("\x00\x00\x00\x00\x01\x00\x00\x01", 8);  // 4 GiB + 1
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unmasked", unmasked},
      {"reserved bit", masked_frame(0xC1, "x")},
      {"unknown opcode", masked_frame(0x83, "x")},
      {"fragmented ping", masked_frame(0x09, "x")},
      {"long ping", masked_frame(0x89, std::string(126, 'p'))},
      {"continuation first", masked_frame(0x80, "x")},
      {"text inside fragmented text", masked_frame(0x01, "a") + masked_frame(0x81, "b")},
      {"message over the limit", huge_header},
      {"fragments over the limit", masked_frame(0x02, std::string(ws_max_message, 'a')) + masked_frame(0x80, "b")},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    reader.feed(c.bytes);
    WsMessage m;
    EXPECT_EQ(reader.next(m), FrameReader::Next::Error) << c.name;
    EXPECT_FALSE(reader.error().empty()) << c.name;
    EXPECT_EQ(reader.next(m), FrameReader::Next::Error) << c.name << ": stays failed";
  }
}

TEST(FrameWriter, LengthForms) {
  for (std::size_t n : {0u, 125u, 126u, 65535u, 65536u}) {
    std::string f = encode_frame(Opcode::Binary, std::string(n, 'b'));
    EXPECT_EQ(static_cast<std::uint8_t>(f[0]), 0x82);
    std::size_t header = n < 126 ? 2 : n <= 0xFFFF ? 4 : 10;
    ASSERT_EQ(f.size(), header + n) << n;
    EXPECT_EQ(static_cast<std::uint8_t>(f[1]) & 0x80, 0) << "server frames are never masked";
  }
}

TEST(Origin, MatchesAsABrowserComputesOrigins) {
  struct Case {
    const char* header;
    const char* server_url;
    bool match;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/sala", true},
      {"https://sala.exemplo.org", "https://sala.exemplo.org/", true},
      {"https://sala.exemplo.org", "https://Sala.Exemplo.ORG:443/x?y#z", true},
      {"HTTPS://SALA.exemplo.org", "https://sala.exemplo.org/", true},
      {"http://sala.exemplo.org", "http://sala.exemplo.org:80/", true},
      {"https://sala.exemplo.org:443", "https://sala.exemplo.org", true},
      {"https://sala.exemplo.org", "https://user:pw@sala.exemplo.org/", true},
      {"http://[::1]:8080", "http://[::1]:8080/", true},
      {"https://sala.exemplo.org:8443", "https://sala.exemplo.org:08443/", true},
      {"http://sala.exemplo.org", "https://sala.exemplo.org/", false},
      {"https://sala.exemplo.org:8443", "https://sala.exemplo.org/", false},
      {"https://outra.exemplo.org", "https://sala.exemplo.org/", false},
      {"https://sala.exemplo.org.evil", "https://sala.exemplo.org/", false},
      {"null", "https://sala.exemplo.org/", false},
      {"", "https://sala.exemplo.org/", false},
      {"file://", "file:///c:/x", false},
      {"https://sala.exemplo.org:99999", "https://sala.exemplo.org:99999/", false},
      // Numeric hosts are rewritten by the browser before it sends the Origin.
      {"http://127.0.0.1:8080", "http://127.1:8080/", true},
      {"http://127.0.0.1:8080", "http://0x7f.0.0.1:8080/", true},
      {"http://127.0.0.1:8080", "http://0177.0.0.01:8080/", true},
      {"http://127.0.0.1:8080", "http://2130706433:8080/", true},
      {"http://127.0.0.1:8080", "http://127.0.0.256:8080/", false},
      {"http://127.0.0.1:8080", "http://1.2.3.4.5:8080/", false},
      {"http://[::1]:8080", "http://[0:0:0:0:0:0:0:1]:8080/", true},
      {"http://[2001:db8::1]", "http://[2001:DB8:0:0::1]/", true},
      {"http://[2001:db8::1:0:0:1]", "http://[2001:db8:0:0:1:0:0:1]/", true},
      {"http://[::1]", "http://[::1::2]/", false},
      {"https://sala.exemplo.org", "https://sala.exem\tplo.org/", true},
      {"https://xn--sala-ama.exemplo.org",
       "https://s\xC3\xA7"
       "ala.exemplo.org/",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(origin_matches(c.header, c.server_url), c.match) << c.header << " vs " << c.server_url;
}

TEST(Request, ParsesTheRequestRecord) {
  constexpr auto W = SourceKind::Window;
  constexpr auto M = SourceKind::Monitor;
  struct Want {
    std::string op, kind, id;
    Operation operation;
    SourceKind source;
    std::optional<std::uint64_t> number;
  };
  struct Case {
    const char* text;
    bool ok;
    Want want;
  } cases[] = {
      {R"({"op":"list"})", true, {"list", "", "", Operation::List, W, {}}},
      {R"({"op":"list","kind":"window","id":"12"})", true, {"list", "window", "12", Operation::List, W, 12}},
      {R"({"op":"start","kind":"monitor","id":"2"})", true, {"start", "monitor", "2", Operation::Start, M, 2}},
      {R"({"op":"start","kind":"Monitor","id":"+2"})", true, {"start", "Monitor", "+2", Operation::Start, W, 2}},
      {R"({"op":"start","kind":"window","id":"-2"})", true, {"start", "window", "-2", Operation::Start, W, {}}},
      {R"({"op":"start","kind":null,"id":null,"x":[1,{}]})", true, {"start", "", "", Operation::Start, W, {}}},
      {" \t\r\n{\"op\":\"LIST\"}\r\n\t ", true, {"LIST", "", "", Operation::Unknown, W, {}}},
      {R"({"op":"start","id":12})", false, {}},
      {R"({"op":"start","kind":true})", false, {}},
      {R"({"op":1})", false, {}},
      {R"({"kind":"window"})", false, {}},
      {R"(["op","list"])", false, {}},
      {R"("list")", false, {}},
      {R"({"op":"list"} x)", false, {}},
      {R"({"op":"list"}{})", false, {}},
      {R"({"op":"li)", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->op, c.want.op);
      EXPECT_EQ(r->kind, c.want.kind);
      EXPECT_EQ(r->id, c.want.id);
      EXPECT_EQ(r->operation, c.want.operation) << c.text;
      EXPECT_EQ(r->share.kind, c.want.source) << c.text;
      EXPECT_EQ(r->share.kind_text, c.want.kind) << c.text;
      EXPECT_EQ(r->share.id, c.want.number) << c.text;
    } else {
      EXPECT_NE(r.error().find("json.exception"), std::string::npos) << "the JSON reader's own text: " << r.error();
    }
  }
}

// Only the exact texts ask for VP8 or raw I420; any other `video`, of any type, leaves a
// start request readable and on JPEG, so older clients stay as they were.
TEST(Request, VideoFormIsOnlyForTheExactTexts) {
  const struct {
    const char* text;
    VideoForm want;
  } cases[] = {
      {R"({"op":"start","kind":"monitor","id":"1","video":"vp8"})", VideoForm::Vp8},
      {R"({"op":"start","video":"vp8","kind":"window","id":"7"})", VideoForm::Vp8},
      {R"({"op":"start","kind":"monitor","id":"1"})", VideoForm::Jpeg},
      {R"({"op":"start","kind":"monitor","id":"1","video":null})", VideoForm::Jpeg},
      {R"({"op":"start","kind":"monitor","id":"1","video":"VP8"})", VideoForm::Jpeg},
      {R"({"op":"start","kind":"monitor","id":"1","video":"vp8 "})", VideoForm::Jpeg},
      {R"({"op":"start","kind":"monitor","id":"1","video":"jpeg"})", VideoForm::Jpeg},
      {R"({"op":"start","kind":"monitor","id":"1","video":3})", VideoForm::Jpeg},
      {R"({"op":"start","kind":"monitor","id":"1","video":["vp8"]})", VideoForm::Jpeg},
      {R"({"op":"start","kind":"monitor","id":"1","video":{"codec":"vp8"}})", VideoForm::Jpeg},
      {R"({"op":"start","kind":"window","id":"7","video":"i420"})", VideoForm::I420},
      {R"({"op":"start","kind":"monitor","id":"1","video":"I420"})", VideoForm::Jpeg},
      {R"({"op":"start","kind":"monitor","id":"1","video":"i420\u0000"})", VideoForm::Jpeg},
      {R"({"op":"start","kind":"monitor","id":"1","video":"yuv420"})", VideoForm::Jpeg},
      {R"({"op":"start","kind":"monitor","id":"1","video":["i420"]})", VideoForm::Jpeg},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->share.video, c.want) << c.text;
    EXPECT_EQ(r->operation, Operation::Start) << c.text;
  }
}

TEST(Request, ByteOrderMarkIsNotTheJsonForm) {
  // The JSON reader alone would skip the mark and accept the request.
  for (const char* text :
       {"\xEF\xBB\xBF{\"op\":\"list\"}", "\xEF\xBB\xBF {\"op\":\"start\",\"kind\":\"monitor\",\"id\":\"1\"}"}) {
    auto r = parse_request(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), "pedido com marca de ordem de bytes");
  }
  // A mark anywhere else is the JSON reader's business, as before.
  EXPECT_TRUE(parse_request("{\"op\":\"list\",\"id\":\"\xEF\xBB\xBF\"}").ok());
  EXPECT_FALSE(parse_request(" \xEF\xBB\xBF{\"op\":\"list\"}").ok());
}

}  // namespace
}  // namespace talvoro
