#pragma once
// Start with the system, kept in step with `start_mode`: the Windows Run value, or on
// Linux the XDG autostart entry $XDG_CONFIG_HOME/autostart/talvoro.desktop.
#include <optional>
#include <string>
#include <string_view>

#include "lib/settings.h"

namespace talvoro {

// The command the system runs at log-on: the quoted executable path, with
// " --minimizado" after it for "minimizado"; nullopt for "off" and any other text.
std::optional<std::string> autostart_command(std::string_view exe_path, std::string_view start_mode);

// The whole desktop entry for the same modes (nullopt: no entry). The path is quoted
// and escaped by the desktop-entry rules, so spaces, quotes, '$', '%' and
// backslashes reach the program unchanged.
std::optional<std::string> autostart_desktop_entry(std::string_view exe_path, std::string_view start_mode);

// Writes or removes the entry for `settings.start_mode` from the running executable's
// path. Never fails and never reports: the settings file stays the source.
void apply_autostart(const Settings& settings) noexcept;

}  // namespace talvoro
