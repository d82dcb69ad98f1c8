// Room addresses that parsers disagree on: the origin must be the one the browser loads,
// since the same answer decides the capture server's check and the camera and microphone.
#include <gtest/gtest.h>

#include <optional>

#include "server/origin.h"

namespace talvoro {
namespace {

TEST(Origin, OddRoomAddressesReadAsTheBrowserReadsThem) {
  struct Case {
    const char* url;
    std::optional<Origin> want;
  } cases[] = {
      // A backslash ends the host of an http(s) URL: what follows is path, "@" included.
      {"https://room.example\\@evil.example/", Origin{"https", "room.example", -1}},
      {"https://room.example\\\\@evil.example/", Origin{"https", "room.example", -1}},
      {"https:\\\\room.example\\x", Origin{"https", "room.example", -1}},
      {"https:/\\room.example/", Origin{"https", "room.example", -1}},
      // User information goes; the last "@" before the path ends it.
      {"https://evil.example@room.example/", Origin{"https", "room.example", -1}},
      {"https://a:b@evil.example:1@room.example:8443/", Origin{"https", "room.example", 8443}},
      {"https://room.example:443@evil.example/", Origin{"https", "evil.example", -1}},
      {"https://room.example/@evil.example", Origin{"https", "room.example", -1}},
      {"https://room.example?@evil.example", Origin{"https", "room.example", -1}},
      {"https://room.example#@evil.example", Origin{"https", "room.example", -1}},
      // Letter case, default and odd ports.
      {"HTTPS://ROOM.Example/", Origin{"https", "room.example", -1}},
      {"https://room.example:443/", Origin{"https", "room.example", -1}},
      {"http://room.example:80/", Origin{"http", "room.example", -1}},
      {"http://room.example:443/", Origin{"http", "room.example", 443}},
      {"https://room.example:/", Origin{"https", "room.example", -1}},
      {"https://room.example:00443/", Origin{"https", "room.example", -1}},
      {"https://room.example:65536/", std::nullopt},
      {"https://room.example:8a/", std::nullopt},
      // A trailing dot names another origin for names, not for numbers.
      {"https://room.example./", Origin{"https", "room.example.", -1}},
      {"http://127.0.0.1./", Origin{"http", "127.0.0.1", -1}},
      // Tabs and line breaks anywhere are dropped; spaces and controls at the ends too.
      {"  \thttps://ro\tom.exa\nmple/\r\n ", Origin{"https", "room.example", -1}},
      {"htt\nps://room.example/", Origin{"https", "room.example", -1}},
      // No or another scheme: no tuple origin.
      {"room.example/", std::nullopt},
      {"room.example:8443/", std::nullopt},
      {"//room.example/", std::nullopt},
      {"ftp://room.example/", std::nullopt},
      {"javascript://room.example/%0aalert(1)", std::nullopt},
      {"talvoro://talvoro/", std::nullopt},
      {"http:room.example", Origin{"http", "room.example", -1}},
      // Hosts a browser refuses, or would have to rewrite by IDNA or percent-decoding.
      {"https:///", std::nullopt},
      {"https://user@/", std::nullopt},
      {"https://ro om.example/", std::nullopt},
      {"https://room.exa|mple/", std::nullopt},
      {"https://room.exa^mple/", std::nullopt},
      {"https://room.exa<mple/", std::nullopt},
      {"https://a:b:8443/", std::nullopt},
      {"https://r%6Fom.example/", std::nullopt},
      {"https://r\xC3\xB6om.example/", std::nullopt},
      {"https://xn--rom-6qa.example/", Origin{"https", "xn--rom-6qa.example", -1}},
      {"https://room.example\x7f/", std::nullopt},
      // Numbers and brackets, as the browser serialises them.
      {"http://0x7F.1:8080/", Origin{"http", "127.0.0.1", 8080}},
      {"http://[0:0::1]:8080/", Origin{"http", "[::1]", 8080}},
      {"http://[::1/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = origin_of(c.url);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (got && c.want) {
      EXPECT_EQ(got->scheme, c.want->scheme) << c.url;
      EXPECT_EQ(got->host, c.want->host) << c.url;
      EXPECT_EQ(got->port, c.want->port) << c.url;
    }
  }
  // The browser's Origin header for the room of the first address, and that of the host after "@".
  EXPECT_TRUE(origin_matches("https://room.example", "https://room.example\\@evil.example/"));
  EXPECT_FALSE(origin_matches("https://evil.example", "https://room.example\\@evil.example/"));
}

}  // namespace
}  // namespace talvoro
