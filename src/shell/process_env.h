#pragma once
// What the process needs from the system before Qt starts.
#include <optional>
#include <string>

namespace talvoro {

// The window system Qt is to use (natively Wayland where the session is), and the web engine's
// needs: it refuses to run its sandbox as root, so only then it is switched off.
void prepare_web_engine_environment();

// Why no window can be shown (no display to connect to), or nullopt.
std::optional<std::string> display_problem();

}  // namespace talvoro
