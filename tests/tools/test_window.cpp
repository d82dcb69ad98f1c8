// Test windows on demand, driven by JSON lines on stdin, one answer line per command:
//   {"op":"new","key":"a","title":"Zeta","w":400,"h":300,"x":50,"y":60,"color":"ff0000",
//    "animate":false,"type":"utility","desktop":1,"minimised":true,"pid":123}
//      -> {"key":"a","xid":4194305}
//   {"op":"color","key":"a","color":"00ff00"}   {"op":"animate","key":"a","on":true}
//   {"op":"close","key":"a"}   {"op":"quit"}                  -> {"ok":true}
//   {"op":"remap","key":"a"}  withdraws and maps again (a new frame)
//   "type" may be a list, "_..." names a whole atom; "title_hex" gives raw title bytes;
//   "override":true makes an override-redirect window, "unmapped":true leaves it unmapped;
//   "cursor":"00ff00" gives the window a pointer that is a solid 16x16 block of that
//   colour with its hot spot at the top-left corner; "no_pid":true leaves out _NET_WM_PID.
//   {"op":"tone","key":"t","freq":440,"shell":true,"after":0,"buffer":100} -> {"key":"t","pid":123}
//      starts tone_player (beside this program) as a child process, or as a grandchild
//      below a shell with "shell"; its "onset" line is passed on as {"key":"t","onset":T}
//      "sink":"cd" plays into that sink rather than the default one; "player":"/path"
//      runs another copy of the player (another program's name to the sound server).
//   {"op":"tone_stop","key":"t"}   ends it. Tones end with this program.
// Animated windows cycle through colours 60 times a second. Ends at end of input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

struct TestWindow {
  Window xid = 0;
  GC gc = nullptr;
  unsigned long color = 0;
  bool animate = false;
  unsigned frame = 0;
  int w = 0, h = 0;
};

Display* dpy = nullptr;
std::map<std::string, TestWindow> windows;

int ignore_errors(Display*, XErrorEvent*) { return 0; }

Atom A(const char* name) { return XInternAtom(dpy, name, False); }

void paint(TestWindow& t) {
  XSetForeground(dpy, t.gc, t.color);
  XFillRectangle(dpy, t.xid, t.gc, 0, 0, static_cast<unsigned>(t.w), static_cast<unsigned>(t.h));
}

unsigned long parse_color(const nlohmann::json& cmd) {
  return std::stoul(cmd.value("color", std::string("808080")), nullptr, 16);
}

void set_cardinal(Window w, const char* name, unsigned long value) {
  XChangeProperty(dpy, w, A(name), XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
}

bool has_wm_state(Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(dpy, w, A("WM_STATE"), 0, 2, False, AnyPropertyType, &type, &format, &n, &after, &data);
  if (data) XFree(data);
  return n > 0;
}

// Whether the window manager's client list names the window; true where there is no such list.
// A manager sets WM_STATE before it updates the list, and only a listed window can be shared.
bool in_client_list(Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(dpy, DefaultRootWindow(dpy), A("_NET_CLIENT_LIST"), 0, 4096, False, XA_WINDOW, &type, &format, &n,
                     &after, &data);
  bool listed = type == None;
  if (data) {
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    listed = std::find(ids, ids + n, w) != ids + n;
    XFree(data);
  }
  return listed;
}

void pump();

// Waits a little for the window manager to take up (or let go of) the window.
void wait_managed(Window w, bool managed) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline && has_wm_state(w) != managed) {
    pump();
    usleep(5000);
  }
}

nlohmann::json make_window(const nlohmann::json& cmd) {
  TestWindow t;
  t.w = cmd.value("w", 400);
  t.h = cmd.value("h", 300);
  const int x = cmd.value("x", 40);
  const int y = cmd.value("y", 40);
  t.color = parse_color(cmd);
  t.animate = cmd.value("animate", false);
  const Window root = DefaultRootWindow(dpy);
  XSetWindowAttributes attrs{};
  attrs.background_pixmap = None;
  attrs.event_mask = ExposureMask | StructureNotifyMask;
  const bool override_redirect = cmd.value("override", false);
  const bool unmapped = cmd.value("unmapped", false);
  attrs.override_redirect = override_redirect ? True : False;
  t.xid = XCreateWindow(dpy, root, x, y, static_cast<unsigned>(t.w), static_cast<unsigned>(t.h), 0, CopyFromParent,
                        InputOutput, CopyFromParent, CWBackPixmap | CWEventMask | CWOverrideRedirect, &attrs);
  t.gc = XCreateGC(dpy, t.xid, 0, nullptr);
  std::string title = cmd.value("title", std::string("janela"));
  if (cmd.contains("title_hex")) {
    // Raw bytes, for titles that are not valid UTF-8.
    const std::string hex = cmd["title_hex"].get<std::string>();
    title.clear();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      title.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
  }
  XChangeProperty(dpy, t.xid, A("_NET_WM_NAME"), A("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XStoreName(dpy, t.xid, "test-window");
  if (!cmd.value("no_pid", false)) {
    set_cardinal(t.xid, "_NET_WM_PID", cmd.value("pid", static_cast<unsigned long>(getpid())));
  }
  if (cmd.contains("type")) {
    // One type or a list; a name that starts with "_" is a whole atom name (vendor types).
    const nlohmann::json list = cmd["type"].is_array() ? cmd["type"] : nlohmann::json::array({cmd["type"]});
    std::vector<Atom> values;
    for (const auto& item : list) {
      std::string type = item.get<std::string>();
      if (type.front() != '_') {
        type = "_NET_WM_WINDOW_TYPE_" + type;
        for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      values.push_back(A(type.c_str()));
    }
    XChangeProperty(dpy, t.xid, A("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(values.data()), static_cast<int>(values.size()));
  }
  if (cmd.contains("cursor")) {
    const unsigned long rgb = std::stoul(cmd["cursor"].get<std::string>(), nullptr, 16);
    const Pixmap block = XCreatePixmap(dpy, t.xid, 16, 16, 1);
    GC gc = XCreateGC(dpy, block, 0, nullptr);
    XSetForeground(dpy, gc, 1);
    XFillRectangle(dpy, block, gc, 0, 0, 16, 16);
    XFreeGC(dpy, gc);
    XColor fg{};
    fg.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    fg.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    fg.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    XColor bg{};
    const Cursor cursor = XCreatePixmapCursor(dpy, block, block, &fg, &bg, 0, 0);
    XDefineCursor(dpy, t.xid, cursor);
    XFreePixmap(dpy, block);
  }
  if (cmd.contains("desktop")) set_cardinal(t.xid, "_NET_WM_DESKTOP", cmd["desktop"].get<unsigned long>());
  XSizeHints* size = XAllocSizeHints();
  size->flags = USPosition | USSize | PMinSize | PMaxSize;
  size->x = x;
  size->y = y;
  size->width = size->min_width = size->max_width = t.w;
  size->height = size->min_height = size->max_height = t.h;
  XSetWMNormalHints(dpy, t.xid, size);
  XFree(size);
  const bool minimised = cmd.value("minimised", false);
  if (minimised) {
    XWMHints* hints = XAllocWMHints();
    hints->flags = StateHint;
    hints->initial_state = IconicState;
    XSetWMHints(dpy, t.xid, hints);
    XFree(hints);
  }
  if (!unmapped) XMapWindow(dpy, t.xid);
  XSync(dpy, False);
  const std::string key = cmd.value("key", std::string());
  windows[key] = t;
  // Wait until the window manager has taken the window (or a short while without one).
  // No manager ever takes an override-redirect window.
  const bool no_wm = std::getenv("TALVORO_KIT_WM") && std::string(std::getenv("TALVORO_KIT_WM")) == "no";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!unmapped && std::chrono::steady_clock::now() < deadline) {
    pump();
    if (has_wm_state(t.xid) && in_client_list(t.xid)) break;
    XWindowAttributes wa{};
    if ((override_redirect || (no_wm && !minimised && !cmd.contains("desktop"))) &&
        XGetWindowAttributes(dpy, t.xid, &wa) && wa.map_state == IsViewable) {
      break;
    }
    usleep(5000);
  }
  paint(windows[key]);
  XSync(dpy, False);
  return {{"key", key}, {"xid", t.xid}};
}

void pump() {
  while (XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == Expose) {
      for (auto& [key, t] : windows) {
        if (t.xid == ev.xexpose.window) paint(t);
      }
    }
  }
}

struct Tone {
  pid_t pid = 0;  // also its process group
  int out = -1;   // its standard output
  std::string pending;
};
std::map<std::string, Tone> tones;

std::string own_folder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<std::size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

nlohmann::json start_tone(const nlohmann::json& cmd) {
  const std::string key = cmd.value("key", std::string());
  const std::string player = cmd.value("player", own_folder() + "/tone_player");
  const std::string sink = cmd.value("sink", std::string());
  const std::string freq = std::to_string(cmd.value("freq", 440.0));
  const std::string after = std::to_string(cmd.value("after", 0.0));
  const std::string buffer = std::to_string(cmd.value("buffer", 100.0));
  const bool shell = cmd.value("shell", false);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {{"error", "pipe"}};
  const pid_t pid = fork();
  if (pid < 0) return {{"error", "fork"}};
  if (pid == 0) {
    setpgid(0, 0);
    // Ends with us even when we are killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (!sink.empty()) setenv("PULSE_SINK", sink.c_str(), 1);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (shell) {
      // The shell stays as the player's parent: "; exit" keeps it from exec'ing it.
      const std::string line = "'" + player + "' " + freq + " --after " + after + " --buffer " + buffer + "; exit $?";
      execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    } else {
      execl(player.c_str(), player.c_str(), freq.c_str(), "--after", after.c_str(), "--buffer", buffer.c_str(),
            static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(fds[1]);
  setpgid(pid, pid);
  tones[key] = Tone{pid, fds[0], {}};
  return {{"key", key}, {"pid", pid}};
}

void stop_tone(Tone& tone) {
  kill(-tone.pid, SIGTERM);
  waitpid(tone.pid, nullptr, 0);
  close(tone.out);
}

void stop_tones() {
  for (auto& [key, tone] : tones) stop_tone(tone);
  tones.clear();
}

nlohmann::json run(const nlohmann::json& cmd) {
  const std::string op = cmd.value("op", std::string());
  if (op == "new") return make_window(cmd);
  if (op == "tone") return start_tone(cmd);
  if (op == "tone_stop") {
    auto tone = tones.find(cmd.value("key", std::string()));
    if (tone == tones.end()) return {{"error", "no such tone"}};
    stop_tone(tone->second);
    tones.erase(tone);
    return {{"ok", true}};
  }
  auto it = windows.find(cmd.value("key", std::string()));
  if (op == "quit") {
    stop_tones();
    for (auto& [k, t] : windows) XFreeGC(dpy, t.gc);
    XCloseDisplay(dpy);
    std::exit(0);
  }
  if (it == windows.end()) return {{"error", "no such window"}};
  TestWindow& t = it->second;
  if (op == "color") {
    t.color = parse_color(cmd);
    paint(t);
  } else if (op == "animate") {
    t.animate = cmd.value("on", true);
  } else if (op == "remap") {
    // Withdrawn and mapped again: the window manager gives it a new frame.
    XWithdrawWindow(dpy, t.xid, DefaultScreen(dpy));
    XSync(dpy, False);
    wait_managed(t.xid, false);
    XMapWindow(dpy, t.xid);
    XSync(dpy, False);
    wait_managed(t.xid, true);
    paint(t);
  } else if (op == "close") {
    XFreeGC(dpy, t.gc);
    XDestroyWindow(dpy, t.xid);
    windows.erase(it);
  } else {
    return {{"error", "unknown op"}};
  }
  XSync(dpy, False);
  return {{"ok", true}};
}

}  // namespace

int main() {
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "test_window: no display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  std::string buffer;
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<pollfd> fds = {{0, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
    for (auto& [key, tone] : tones) fds.push_back({tone.out, POLLIN, 0});
    bool animating = false;
    for (auto& [key, t] : windows) animating = animating || t.animate;
    int timeout = -1;
    if (animating) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - std::chrono::steady_clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(left, 0));
    }
    poll(fds.data(), fds.size(), XPending(dpy) > 0 ? 0 : timeout);
    pump();
    for (auto& [key, tone] : tones) {
      bool readable = false;
      for (const pollfd& p : fds) readable = readable || (p.fd == tone.out && (p.revents & POLLIN));
      if (!readable) continue;
      char chunk[256];
      const ssize_t n = read(tone.out, chunk, sizeof chunk);
      if (n <= 0) continue;
      tone.pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = tone.pending.find('\n')) != std::string::npos;) {
        const std::string line = tone.pending.substr(0, nl);
        tone.pending.erase(0, nl + 1);
        if (line.rfind("onset ", 0) == 0) {
          std::cout << nlohmann::json({{"key", key}, {"onset", std::stod(line.substr(6))}}).dump() << std::endl;
        }
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char chunk[4096];
      const ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (line.empty()) continue;
        nlohmann::json answer;
        try {
          answer = run(nlohmann::json::parse(line));
        } catch (const std::exception& e) {
          answer = {{"error", e.what()}};
        }
        std::cout << answer.dump() << std::endl;
      }
    }
    if (animating && std::chrono::steady_clock::now() >= next_tick) {
      next_tick += std::chrono::microseconds(16667);
      if (next_tick < std::chrono::steady_clock::now()) next_tick = std::chrono::steady_clock::now();
      for (auto& [key, t] : windows) {
        if (!t.animate) continue;
        ++t.frame;
        // Two colours far apart, so a reader can tell a fresh picture from a stale one.
        t.color = (t.frame % 2) ? 0x2040e0 : 0xe04020;
        paint(t);
      }
      XFlush(dpy);
    }
  }
  stop_tones();
  for (auto& [key, t] : windows) XFreeGC(dpy, t.gc);
  XCloseDisplay(dpy);
  return 0;
}
