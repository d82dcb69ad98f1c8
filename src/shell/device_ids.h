#pragma once
// Stable media device ids (pages/device-ids.js), as a browser gives them: per origin. Each
// origin's ids are keyed with a key of its own, derived here from a secret of this installation,
// so an id tells nothing about its label to whoever lacks the key, differs from one installation
// and one origin to the next, and no page ever holds the installation's secret.
#include <filesystem>
#include <string>
#include <string_view>

namespace talvoro {

// Beside talvoro.json, which keeps its own format.
inline constexpr std::string_view device_ids_key_name = "talvoro-device-ids.key";

// Where a frame asks for its origin's key: a scheme of its own, answered for the origin the
// engine names as the asker (device_ids_scheme.h).
inline constexpr std::string_view device_ids_scheme = "talvoro-ids";
inline constexpr std::string_view device_ids_key_url = "talvoro-ids:key";

// The installation's secret, 32 lower-case hex digits (128 random bits), from the key file in
// `dir`. A missing or damaged file is made anew, created exclusively with mode 0600. Where the
// folder keeps no file, a secret for this run alone: the ids then change at the next start,
// but are never unkeyed.
std::string device_ids_secret(const std::filesystem::path& dir);

// An origin written as the engine serialises it: lower-case scheme and host, an IPv6 host in
// brackets, the port only where it is not the scheme's own. Empty where there is no host.
std::string device_ids_origin(std::string_view scheme, std::string_view host, int port);

// One origin's key, 32 lower-case hex digits: HMAC-SHA256 of the origin under the secret, cut to
// 128 bits. Knowing it tells nothing of the secret or of another origin's key.
std::string device_ids_origin_key(std::string_view secret, std::string_view origin);

// The document-creation script, told where to ask for the key.
std::string device_ids_script();

// The secret beside the settings file, read once per process.
const std::string& installed_device_ids_secret();

}  // namespace talvoro
