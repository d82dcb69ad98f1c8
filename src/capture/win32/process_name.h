#pragma once
// The file name of a process's main module ("explorer.exe").
#include <cstdint>
#include <string>

namespace talvoro::win32 {

// Empty when the process cannot be asked (id 0, access denied, gone).
std::string process_name(std::uint32_t process_id);

}  // namespace talvoro::win32
