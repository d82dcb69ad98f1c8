#include "capture/thread_name.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace talvoro {

void set_thread_name(const char* name) noexcept {
  // Linux keeps 15 bytes: "talvoro-tela-soft" shows as "talvoro-tela-so".
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace talvoro
