#include "server/origin.h"

#include <array>
#include <cstdint>
#include <vector>

namespace talvoro {
namespace {

// ASCII only: the C library's tolower follows the process locale, which the shell sets.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One part of an IPv4 host: decimal, 0x hexadecimal or 0-led octal. nullopt: not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && ascii_lower(part[1]) == 'x') {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull) return value;  // too big either way; stop before overflow
  }
  return value;
}

// A browser rewrites numeric hosts ("127.1", "0x7f.0.0.1") to dotted decimal.
// Returns the host unchanged when it is not numeric, nullopt when it is numeric but invalid.
std::optional<std::string> canonical_ipv4(const std::string& host) {
  std::vector<std::string_view> parts;
  std::string_view rest = host;
  for (;;) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  // Only a host whose last label is a number is an IPv4 address.
  std::string_view last = parts.back();
  bool last_numeric =
      !last.empty() &&
      (all_digits(last) || (last.size() >= 2 && last[0] == '0' && ascii_lower(last[1]) == 'x' && ipv4_number(last)));
  if (!last_numeric) return host;
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    if (p.empty()) return std::nullopt;
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

// "[0:0::1]" and "[::1]" are one address: serialise the way a browser does.
std::optional<std::string> canonical_ipv6(std::string_view bracketed) {
  std::string_view s = bracketed.substr(1, bracketed.size() - 2);
  std::array<std::uint16_t, 8> pieces{};
  int count = 0, compress = -1;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    i = 2;
    compress = 0;
  } else if (s.starts_with(':')) {
    return std::nullopt;
  }
  while (i < s.size()) {
    if (count == 8) return std::nullopt;
    if (s[i] == ':') {
      if (compress >= 0) return std::nullopt;
      ++i;
      compress = count;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t len = 0;
    while (len < 4 && i < s.size() && hex_value(s[i]) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(s[i]));
      ++i;
      ++len;
    }
    if (len == 0) return std::nullopt;
    if (i < s.size() && s[i] == '.') return std::nullopt;  // embedded IPv4: not worth the room it takes
    pieces[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>(value);
    if (i < s.size()) {
      if (s[i] != ':') return std::nullopt;
      ++i;
      if (i == s.size()) return std::nullopt;
    }
  }
  if (compress >= 0) {
    int tail = count - compress;
    for (int k = 0; k < tail; ++k) {
      pieces[static_cast<std::size_t>(7 - k)] = pieces[static_cast<std::size_t>(count - 1 - k)];
    }
    for (int k = compress; k < 8 - tail; ++k) pieces[static_cast<std::size_t>(k)] = 0;
  } else if (count != 8) {
    return std::nullopt;
  }
  // The longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (pieces[static_cast<std::size_t>(k)] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && pieces[static_cast<std::size_t>(k)] == 0) ++k;
    if (k - start > best_len) {
      best = start;
      best_len = k - start;
    }
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += k == 0 ? "::" : ":";
      k += best_len - 1;
      continue;
    }
    std::uint16_t v = pieces[static_cast<std::size_t>(k)];
    std::string piece;
    do {
      piece.insert(piece.begin(), hex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v);
    out += piece;
    if (k < 7) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace

std::optional<Origin> origin_of(std::string_view input) {
  // A browser drops tabs and line breaks anywhere in a URL before parsing it.
  std::string cleaned;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  std::string_view url = cleaned;
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);

  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = lower(url.substr(0, colon));
  int default_port;
  if (o.scheme == "http") {
    default_port = 80;
  } else if (o.scheme == "https") {
    default_port = 443;
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  // For http(s) a browser takes any run of slashes or backslashes before the host.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    auto c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (host.empty() || !all_digits(port)) return std::nullopt;
  // Percent-encoded and non-ASCII hosts would need IDNA (the browser sends them in
  // punycode): such a host matches nothing. Code points a browser forbids in a host
  // make the URL fail there, and here.
  if (host.front() != '[') {
    for (char c : host) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7F || std::string_view("%#/:<>?@[\\]^|").find(c) != std::string_view::npos) {
        return std::nullopt;
      }
    }
  }
  auto canonical = host.front() == '[' ? canonical_ipv6(host) : canonical_ipv4(lower(host));
  if (!canonical) return std::nullopt;
  o.host = std::move(*canonical);
  if (!port.empty()) {
    // Leading zeros are allowed; anything above 65535 is not a URL at all.
    long value = 0;
    for (char c : port) {
      value = value * 10 + (c - '0');
      if (value > 65535) return std::nullopt;
    }
    o.port = value == default_port ? -1 : static_cast<int>(value);
  }
  return o;
}

bool origin_matches(std::string_view origin_header, std::string_view server_url) {
  auto a = origin_of(origin_header);
  auto b = origin_of(server_url);
  return a && b && *a == *b;
}

}  // namespace talvoro
