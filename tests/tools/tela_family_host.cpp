// The capture host with a sound of its own: like tela_exit_host, and it plays a tone
// (tone_player beside it, below a shell, so a grandchild) the way the room page plays
// the other people's voices inside Talvoro. A monitor share must leave that tone out.
//   tela_family_host FREQ
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/request_handlers.h"
#include "server/listener.h"

int main(int argc, char** argv) {
  const std::string freq = argc > 1 ? argv[1] : "2500";
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string exe = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("./x");
  // Beside the copy the tests run, or beside the build's own.
  std::string player = exe.substr(0, exe.rfind('/')) + "/tone_player";
  if (const char* build = std::getenv("TALVORO_BUILD"); build && access(player.c_str(), X_OK) != 0) {
    player = std::string(build) + "/tone_player";
  }
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const std::string line = "'" + player + "' " + freq + "; exit $?";
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  static auto* handlers = talvoro::make_request_handlers().release();
  (void)talvoro::start_capture_server(*handlers, talvoro::host_capture_access());
  std::printf("tela_family_host: 127.0.0.1:%u, tone child %d\n", talvoro::capture_port, static_cast<int>(child));
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  if (child > 0) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
  }
  return 0;
}
