#pragma once
// What the process needs from the system before Qt starts.
#include <optional>
#include <string>

namespace talvoro {

// The web engine refuses to run its sandbox as root; only then it is switched off.
void prepare_web_engine_environment();

// Why no window can be shown (no display to connect to), or nullopt.
std::optional<std::string> display_problem();

}  // namespace talvoro
