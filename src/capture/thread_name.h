#pragma once
// Names the calling thread as the system shows it (cut to what the system keeps).
namespace talvoro {
void set_thread_name(const char* name) noexcept;
}  // namespace talvoro
