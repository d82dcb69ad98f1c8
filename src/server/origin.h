#pragma once
// Web origins as a browser computes them (the URL standard's parser for http and https):
// the one rule behind the capture server's access check and the shell's camera and
// microphone decision, so both agree with the browser on any room address.
#include <optional>
#include <string>
#include <string_view>

namespace talvoro {

struct Origin {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // lower case; IPv6 in brackets
  int port = -1;       // -1: the scheme's default port
  bool operator==(const Origin&) const = default;
};

// The origin of an http(s) URL or of a serialised Origin header. Other schemes and
// unparsable text have no tuple origin (a browser's opaque origin): nullopt.
std::optional<Origin> origin_of(std::string_view url);

// True when the page origin (an Origin header, or a frame's origin serialised as a URL)
// names the same origin as the room server URL.
bool origin_matches(std::string_view origin_header, std::string_view server_url);

}  // namespace talvoro
