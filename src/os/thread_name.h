#pragma once
#include <string_view>

namespace talvoro {

// Names the calling thread for debuggers and process tools. Linux keeps the first
// 15 bytes ("talvoro-tela-soft" shows as "talvoro-tela-so").
void set_current_thread_name(std::string_view name) noexcept;

}  // namespace talvoro
