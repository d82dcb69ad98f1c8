#pragma once
// Stable media device ids (pages/device-ids.js), keyed with a secret of this installation so
// that an id tells nothing about its label to whoever lacks the secret, and differs from one
// installation to the next.
#include <filesystem>
#include <string>
#include <string_view>

namespace talvoro {

// Beside talvoro.json, which keeps its own format.
inline constexpr std::string_view device_ids_key_name = "talvoro-device-ids.key";

// The installation's secret, 32 lower-case hex digits (128 random bits), from the key file in
// `dir`. A missing or damaged file is made anew, created exclusively with mode 0600. Where the
// folder keeps no file, a secret for this run alone: the ids then change at the next start,
// but are never unkeyed.
std::string device_ids_secret(const std::filesystem::path& dir);

// The document-creation script, the secret handed in.
std::string device_ids_script(std::string_view secret);

// The script keyed with the secret beside the settings file, read once per process.
const std::string& installed_device_ids_script();

}  // namespace talvoro
