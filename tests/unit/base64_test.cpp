#include "server/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace talvoro {
namespace {

std::string encode(std::string_view text) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode(in), out) << in;
}

TEST(Base64, HighBytesUseBothSpecialLetters) {
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf, 0xff};
  EXPECT_EQ(base64_encode(bytes), "+/+//w==");
}

}  // namespace
}  // namespace talvoro
