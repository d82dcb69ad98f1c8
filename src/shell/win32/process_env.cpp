// On Windows the web engine keeps its sandbox and a window can always be made.
#include "shell/process_env.h"

namespace talvoro {

void prepare_web_engine_environment() {}

std::optional<std::string> display_problem() { return std::nullopt; }

}  // namespace talvoro
