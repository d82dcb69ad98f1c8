#include "os/thread_name.h"

#include <pthread.h>

#include <string>

namespace talvoro {

void set_current_thread_name(std::string_view name) noexcept {
  try {
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
  } catch (...) {
  }
}

}  // namespace talvoro
