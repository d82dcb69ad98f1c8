#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace talvoro {

// False when an argument is "--minimizado" byte for byte (no case folding, no
// trimming, no "--minimizado=..." forms); every other argument is ignored.
bool start_visible(const std::vector<std::string>& args);

// The engine's flags (QTWEBENGINE_CHROMIUM_FLAGS) with site isolation added: every site,
// the room's among them, in a renderer process of its own. Flags already there stay.
std::string with_site_isolation(std::string_view engine_flags);

}  // namespace talvoro
