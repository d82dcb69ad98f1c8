#pragma once
// The recording threads this process runs, counted by name from /proc.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace talvoro {

inline int sound_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "talvoro-som") ++n;
  }
  return n;
}

// Waits (boundedly) for every sound thread to end.
inline bool sound_threads_end() {
  for (int i = 0; i < 400 && sound_threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return sound_threads() == 0;
}

}  // namespace talvoro
