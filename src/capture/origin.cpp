/*
 * Reduces a URL to scheme, host and port so that two URLs can be compared by origin. The text is
 * cut down step by step: scheme, then authority, then user info, then host and port. Anything that
 * is not http or https, or has a malformed host or port, yields no origin, and no origin matches
 * nothing.
 */
#include "capture/origin.h"

#include <cctype>

namespace talvoro {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<Origin> origin_of(std::string_view url) {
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
    // The brackets stay in the host, and colons inside them are not taken for the port separator.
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
  o.host = lower(host);
  if (!port.empty()) {
    // Leading zeros are allowed; anything above 65535 is not a URL at all.
    long value = 0;
    for (char c : port) {
      value = value * 10 + (c - '0');
      // Checked after each digit, so value stays below 655360 and a long run of digits cannot
      // overflow it.
      if (value > 65535) return std::nullopt;
    }
    // A default port written out is stored as -1: https with 443 gives -1, http with 443 keeps
    // 443.
    o.port = value == default_port ? -1 : static_cast<int>(value);
  }
  return o;
}

bool origin_matches(std::string_view origin_header, std::string_view server_url) {
  auto a = origin_of(origin_header);
  auto b = origin_of(server_url);
  // Both must parse; two unreadable values, such as the header "null" on each side, do not match.
  return a && b && *a == *b;
}

}  // namespace talvoro
