#pragma once
// The three user settings and their file "talvoro.json" in the data folder
// (lib/data_dir.h). No copy is kept in memory: every reader reads the file again.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace talvoro {

struct Settings {
  std::string server_url;
  std::string start_mode;    // "off", "janela" or "minimizado"
  std::string audio_device;  // empty: the system's default microphone

  bool operator==(const Settings&) const = default;
};

// On a reserved domain, so a first start never reaches anybody's real server.
inline constexpr std::string_view default_server_url = "https://sala.talvoro.example/";

inline constexpr std::string_view settings_file_name = "talvoro.json";

// Where the file is, for messages: the file itself is only reached through the data
// folder held open. The bare name when there is no data folder (nothing is stored).
std::filesystem::path settings_path();
Settings default_settings();

// Largest settings file read; a bigger one counts as damaged. The file is read at
// every upgrade of the capture server, before its origin check.
inline constexpr std::size_t settings_file_limit = 1 << 20;

// Never fails: an unreadable or damaged file yields the defaults, and nothing is written.
// A FIFO, a device, a file of another user or one others may write is not read.
Settings load_settings();

// load_settings with the reason why the file could not be used, for a caller that
// keeps a log: empty when the file was read or is missing (no file is no fault).
struct SettingsRead {
  Settings settings;
  std::string problem;
};
SettingsRead read_settings();

// Replaces the file as one step; on failure the old file stays whole. Where the
// folder refuses new files the file is rewritten in place (see replace_file). With no
// data folder it fails with no_data_folder_text.
Status write_settings_file(const Settings& settings);

std::string normalize_server_url(std::string_view text);
std::string normalize_start_mode(std::string_view text);

// The JSON form, strict: server_url and start_mode required, audio_device optional,
// other keys ignored; a key given twice, another value type, trailing data or a
// byte-order mark make the text invalid. Values come back as read (not normalised).
std::optional<Settings> parse_settings_json(std::string_view text);
// The five-line file form, no final line feed.
std::string settings_file_text(const Settings& settings);

}  // namespace talvoro
