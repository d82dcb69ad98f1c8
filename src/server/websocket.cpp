#include "server/websocket.h"

#include <algorithm>
#include <cstring>

#include "server/base64.h"
#include "server/sha1.h"

namespace talvoro {
namespace {

// Header names and tokens are ASCII; the C library's tolower would follow the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value lists `token` (any letter case).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (iequals(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool is_base64_key(std::string_view key) {
  // 16 random bytes in base64: 22 characters and "==".
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.end() - 2, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

HeadParse malformed(std::string error) {
  HeadParse p{HeadStatus::Malformed, {}, 0, std::move(error)};
  return p;
}

// Lines of a head end in CR LF only. A lone CR or LF, or another control character
// (HTAB aside: it may separate words of a value), would let one header read as two
// in whatever the text reaches, so the head is refused. A CR at the very end of an
// unfinished head may still get its LF.
bool has_stray_control(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c == '\r') {
      if (i + 1 == head.size()) return false;
      if (head[i + 1] != '\n') return true;
      ++i;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return true;
    }
  }
  return false;
}

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

bool is_token_char(char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

}  // namespace

HeadParse parse_upgrade_request(std::string_view bytes) {
  static constexpr std::string_view get = "GET ";
  // Fail a request that cannot become valid at once, without waiting for more.
  if (bytes.substr(0, get.size()) != get.substr(0, std::min(bytes.size(), get.size()))) {
    return malformed("upgrade: pedido nao e GET");
  }
  auto end = bytes.find("\r\n\r\n");
  // Only the head's own bytes count: frames may follow it at once.
  if (has_stray_control(end == std::string_view::npos ? bytes : bytes.substr(0, end + 4))) {
    return malformed("upgrade: caractere de controle no cabecalho");
  }
  if (end == std::string_view::npos) {
    if (bytes.size() >= ws_max_request_head) return malformed("upgrade: cabecalho grande demais");
    return {HeadStatus::Incomplete, {}, 0, {}};
  }
  if (end + 4 > ws_max_request_head) return malformed("upgrade: cabecalho grande demais");

  std::string_view head = bytes.substr(0, end + 2);
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  head.remove_prefix(line_end + 2);

  line.remove_prefix(get.size());
  auto space = line.find(' ');
  if (space == std::string_view::npos || space == 0 || std::any_of(line.begin(), line.end(), is_control)) {
    return malformed("upgrade: linha de pedido invalida");
  }
  UpgradeRequest req;
  req.path = std::string(line.substr(0, space));
  if (line.substr(space + 1) != "HTTP/1.1") return malformed("upgrade: versao HTTP nao suportada");

  bool upgrade = false, connection = false, version = false, have_key = false;
  while (!head.empty()) {
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    head.remove_prefix(line_end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return malformed("upgrade: cabecalho invalido");
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return malformed("upgrade: cabecalho invalido");
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "Upgrade")) {
      upgrade = upgrade || has_token(value, "websocket");
    } else if (iequals(name, "Connection")) {
      connection = connection || has_token(value, "upgrade");
    } else if (iequals(name, "Sec-WebSocket-Version")) {
      version = value == "13";
    } else if (iequals(name, "Sec-WebSocket-Key")) {
      if (have_key) return malformed("upgrade: Sec-WebSocket-Key repetido");
      have_key = true;
      req.key = std::string(value);
    } else if (iequals(name, "Origin")) {
      // Two origins cannot both be checked: refuse rather than pick one.
      if (req.origin) return malformed("upgrade: Origin repetido");
      req.origin = std::string(value);
    }
  }
  if (!upgrade || !connection) return malformed("upgrade: pedido nao e WebSocket");
  if (!version) return malformed("upgrade: versao do WebSocket nao suportada");
  if (!have_key || !is_base64_key(req.key)) return malformed("upgrade: Sec-WebSocket-Key invalido");
  return {HeadStatus::Complete, std::move(req), end + 4, {}};
}

std::string websocket_accept_key(std::string_view client_key) {
  std::string text(client_key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  auto digest = sha1(text);
  return base64_encode(digest);
}

std::string upgrade_response(std::string_view client_key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         websocket_accept_key(client_key) + "\r\n\r\n";
}

std::string forbidden_response() { return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"; }

namespace {
std::string bad_request_response() {
  return "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n";
}
}  // namespace

// ---- Frames ----------------------------------------------------------------

void FrameReader::feed(std::string_view bytes) {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= 64 * 1024) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

FrameReader::Next FrameReader::next(WsMessage& out) {
  auto failed = [&](const char* text) {
    error_ = text;
    return Next::Error;
  };
  if (!error_.empty()) return Next::Error;
  for (;;) {
    std::size_t avail = buf_.size() - pos_;
    if (avail < 2) return Next::NeedMore;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.data() + pos_);
    bool fin = p[0] & 0x80;
    auto op = static_cast<std::uint8_t>(p[0] & 0x0F);
    if (p[0] & 0x70) return failed("websocket: bits reservados no quadro");
    if (!(p[1] & 0x80)) return failed("websocket: quadro do cliente sem mascara");
    std::uint64_t len = p[1] & 0x7F;
    std::size_t header = 2;
    if (len == 126) {
      header += 2;
      if (avail < header) return Next::NeedMore;
      len = std::uint64_t{p[2]} << 8 | p[3];
    } else if (len == 127) {
      header += 8;
      if (avail < header) return Next::NeedMore;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
      if (len >> 63) return failed("websocket: tamanho de quadro invalido");
    }
    bool control = op & 0x08;
    if (control && (!fin || len > 125)) return failed("websocket: quadro de controle invalido");
    if (len > ws_max_message || (op == 0 && partial_.size() + len > ws_max_message)) {
      return failed("websocket: mensagem grande demais");
    }
    if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) {
      return failed("websocket: tipo de quadro desconhecido");
    }
    if (!control && op != 0 && partial_opcode_) return failed("websocket: mensagem nova no meio de outra");
    if (op == 0 && !partial_opcode_) return failed("websocket: continuacao sem mensagem");

    std::size_t mask_at = header;
    header += 4;
    auto size = static_cast<std::size_t>(len);
    if (avail < header + size) return Next::NeedMore;
    std::uint8_t mask[4];
    std::memcpy(mask, p + mask_at, 4);
    std::string payload(buf_.data() + pos_ + header, size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(payload[i] ^ static_cast<char>(mask[i & 3]));
    pos_ += header + size;

    if (control) {
      out = WsMessage{static_cast<Opcode>(op), std::move(payload)};
      return Next::Message;
    }
    if (op != 0) {
      if (fin) {
        out = WsMessage{static_cast<Opcode>(op), std::move(payload)};
        return Next::Message;
      }
      partial_opcode_ = static_cast<Opcode>(op);
      partial_ = std::move(payload);
      continue;
    }
    partial_ += payload;
    if (fin) {
      out = WsMessage{*partial_opcode_, std::move(partial_)};
      partial_.clear();
      partial_opcode_.reset();
      return Next::Message;
    }
  }
}

namespace {
void append_frame_header(std::string& out, Opcode opcode, std::size_t length) {
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i)
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(length) >> (8 * i)) & 0xFF));
  }
}
}  // namespace

std::string encode_frame(Opcode opcode, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 10);
  append_frame_header(out, opcode, payload.size());
  out.append(payload);
  return out;
}

// ---- Connection ------------------------------------------------------------

WsConnection::WsConnection(Socket& socket, std::string already_read) : socket_(socket) { reader_.feed(already_read); }

WsConnection::Read WsConnection::read_message() { return read(true); }

WsConnection::Read WsConnection::poll_message() { return read(false); }

WsConnection::Read WsConnection::read(bool wait) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    WsMessage msg;
    switch (reader_.next(msg)) {
      case FrameReader::Next::Error:
        return {Event::Error, reader_.error()};
      case FrameReader::Next::Message:
        switch (msg.opcode) {
          case Opcode::Text:
            return {Event::Text, std::move(msg.payload)};
          case Opcode::Binary:
            return {Event::Binary, std::move(msg.payload)};
          case Opcode::Close:
            return {Event::Close, std::move(msg.payload)};
          case Opcode::Pong:
            return {Event::Pong, std::move(msg.payload)};
          case Opcode::Ping: {
            if (auto sent = send_pong(msg.payload); !sent) return {Event::Error, sent.error()};
            return {Event::Ping, std::move(msg.payload)};
          }
          case Opcode::Continuation:
            break;
        }
        return {Event::Error, "websocket: quadro inesperado"};
      case FrameReader::Next::NeedMore:
        break;
    }
    if (attempt == 1) break;
    char buf[16384];
    auto r = wait ? socket_.read_some(buf, sizeof buf) : socket_.read_available(buf, sizeof buf);
    switch (r.status) {
      case Socket::ReadStatus::Data:
        reader_.feed(std::string_view(buf, r.size));
        break;
      case Socket::ReadStatus::TimedOut:
        return {Event::TimedOut, {}};
      case Socket::ReadStatus::PeerClosed:
        return {Event::PeerClosed, {}};
      case Socket::ReadStatus::Error:
        return {Event::Error, std::move(r.error)};
    }
  }
  // Part of a frame arrived; the caller polls again after checking its clock.
  return {Event::TimedOut, {}};
}

Status WsConnection::send_text(std::string_view text) {
  out_.clear();
  append_frame_header(out_, Opcode::Text, text.size());
  out_.append(text);
  return socket_.write_all(out_);
}

Status WsConnection::send_binary(std::uint8_t tag, std::span<const std::uint8_t> body) {
  out_.clear();
  append_frame_header(out_, Opcode::Binary, body.size() + 1);
  out_.push_back(static_cast<char>(tag));
  out_.append(reinterpret_cast<const char*>(body.data()), body.size());
  return socket_.write_all(out_);
}

Status WsConnection::send_pong(std::string_view payload) {
  out_.clear();
  append_frame_header(out_, Opcode::Pong, payload.size());
  out_.append(payload);
  return socket_.write_all(out_);
}

Result<std::string> accept_upgrade(Socket& socket,
                                   const std::function<bool(const std::optional<std::string>&)>& origin_allowed,
                                   std::chrono::milliseconds head_budget) {
  auto deadline = std::chrono::steady_clock::now() + head_budget;
  std::string got;
  char buf[4096];
  for (;;) {
    HeadParse parsed = parse_upgrade_request(got);
    if (parsed.status == HeadStatus::Malformed) {
      (void)socket.write_all(bad_request_response());
      return fail(parsed.error);
    }
    if (parsed.status == HeadStatus::Complete) {
      if (!origin_allowed(parsed.request.origin)) {
        (void)socket.write_all(forbidden_response());
        return fail(parsed.request.origin ? std::string(origin_refused_prefix) + *parsed.request.origin
                                          : std::string("upgrade: pedido sem Origin"));
      }
      if (auto sent = socket.write_all(upgrade_response(parsed.request.key)); !sent) return fail(sent.error());
      return got.substr(parsed.head_size);
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail("upgrade: pedido incompleto");
    auto r = socket.read_some(buf, sizeof buf);
    switch (r.status) {
      case Socket::ReadStatus::Data:
        got.append(buf, r.size);
        break;
      case Socket::ReadStatus::TimedOut:
        break;
      case Socket::ReadStatus::PeerClosed:
        return fail("upgrade: conexao fechada antes do pedido");
      case Socket::ReadStatus::Error:
        return fail("upgrade: " + r.error);
    }
  }
}

}  // namespace talvoro
