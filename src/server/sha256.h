#pragma once
// SHA-256 and HMAC-SHA-256: the capture server's tickets and its proof to the shell page.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvoro {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);

// HMAC as RFC 2104 defines it over SHA-256 (RFC 4231's test vectors hold).
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Lower-case hexadecimal, two digits a byte.
std::string hex_text(const Sha256Digest& digest);

}  // namespace talvoro
