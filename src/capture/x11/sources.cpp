// The X11 port's sources: the EWMH window list (or the clients below the root's
// children, client_windows) and facts, RandR monitors, and the window and screen grabs.
#include "capture/x11/sources.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "capture/x11/client_pid.h"
#include "capture/x11/client_windows.h"
#include "capture/x11/display.h"
#include "capture/x11/error_trap.h"
#include "capture/x11/image.h"
#include "capture/x11/monitor_capture.h"
#include "capture/x11/randr.h"
#include "capture/x11/window_capture.h"

namespace talvoro::x11 {
namespace {

bool has_window_manager(Display* dpy, ::Window root) {
  auto check = property_longs(dpy, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (!check || check->empty()) return false;
  // A dead manager leaves the root property behind; its check window names itself.
  auto self = property_longs(dpy, check->front(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  return self && !self->empty() && self->front() == check->front();
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string window_title(Display* dpy, ::Window w) {
  Atom type = 0;
  if (auto name = property_bytes(dpy, w, atom(dpy, "_NET_WM_NAME"), &type); name && type == atom(dpy, "UTF8_STRING")) {
    return *name;
  }
  Atom wm_type = 0;
  auto name = property_bytes(dpy, w, XA_WM_NAME, &wm_type);
  if (!name) return {};
  if (wm_type == XA_STRING) return latin1_to_utf8(*name);
  if (wm_type == atom(dpy, "UTF8_STRING")) return *name;
  // COMPOUND_TEXT and friends: let Xlib convert.
  XTextProperty prop{};
  prop.value = reinterpret_cast<unsigned char*>(name->data());
  prop.encoding = wm_type;
  prop.format = 8;
  prop.nitems = name->size();
  char** list = nullptr;
  int count = 0;
  std::string out;
  if (Xutf8TextPropertyToTextList(dpy, &prop, &list, &count) >= 0 && list) {
    for (int i = 0; i < count; ++i) out += list[i];
    XFreeStringList(list);
  }
  return out;
}

std::string process_name(std::uint32_t pid) {
  if (pid == 0) return {};
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (!ec && !exe.filename().empty()) {
    // An executable replaced since the start (an upgrade) reads as "name (deleted)".
    std::string name = exe.filename().string();
    constexpr std::string_view deleted = " (deleted)";
    if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    return name;
  }
  // Another user's process hides its executable; comm is cut at 15 bytes.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// One of the window types that the window-manager hints standard names.
bool is_standard_window_type(Display* dpy, Atom type) {
  static constexpr const char* names[] = {
      "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK",          "_NET_WM_WINDOW_TYPE_TOOLBAR",
      "_NET_WM_WINDOW_TYPE_MENU",    "_NET_WM_WINDOW_TYPE_UTILITY",       "_NET_WM_WINDOW_TYPE_SPLASH",
      "_NET_WM_WINDOW_TYPE_DIALOG",  "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
      "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",  "_NET_WM_WINDOW_TYPE_COMBO",
      "_NET_WM_WINDOW_TYPE_DND",     "_NET_WM_WINDOW_TYPE_NORMAL",
  };
  for (const char* name : names) {
    if (type == atom(dpy, name)) return true;
  }
  return false;
}

bool has_atom(const std::optional<std::vector<unsigned long>>& list, Atom a) {
  return list && std::find(list->begin(), list->end(), a) != list->end();
}

bool intersects(const Rect& a, const Rect& b) {
  return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;
}

class X11Sources final : public Sources {
 public:
  explicit X11Sources(Extensions extensions) : extensions_(extensions) {}

  Result<std::vector<WindowId>> candidate_windows() override {
    Display* dpy = thread_display();
    if (!dpy) return fail("nao abri o display X");
    const ::Window root = DefaultRootWindow(dpy);
    std::vector<WindowId> out;
    if (has_window_manager(dpy, root)) {
      if (auto list = property_longs(dpy, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
        for (unsigned long w : *list) {
          if (candidate(dpy, w, true)) out.push_back(w);
        }
        return out;
      }
    }
    // No client list: a manager that reparents without EWMH (twm) or none at all.
    const auto windows = top_level_clients(dpy, root);
    if (!windows) return fail("XQueryTree falhou");
    for (const ::Window w : *windows) {
      if (candidate(dpy, w, false)) out.push_back(w);
    }
    return out;
  }

  bool is_candidate(WindowId window) override {
    Display* dpy = thread_display();
    if (!dpy) return false;
    return candidate(dpy, static_cast<::Window>(window), has_window_manager(dpy, DefaultRootWindow(dpy)));
  }

  std::optional<WindowFacts> window_facts(WindowId id) override {
    Display* dpy = thread_display();
    if (!dpy) return std::nullopt;
    const auto w = static_cast<::Window>(id);
    const ::Window root = DefaultRootWindow(dpy);
    WindowFacts facts;
    facts.title = window_title(dpy, w);
    facts.process_id = window_process_id(dpy, w);
    // A window that names us is ours whoever holds its connection (a helper of ours, or
    // an X proxy that the server sees in our place): never offered for sharing.
    if (const auto own = static_cast<std::uint32_t>(getpid()); claimed_process_id(dpy, w) == own) {
      facts.process_id = own;
    }
    facts.outer = outer_rect(dpy, w);
    const auto state = property_longs(dpy, w, "_NET_WM_STATE", XA_ATOM);
    facts.minimised = has_atom(state, atom(dpy, "_NET_WM_STATE_HIDDEN"));
    if (auto wm_state = property_longs(dpy, w, "WM_STATE", atom(dpy, "WM_STATE"));
        wm_state && !wm_state->empty() && wm_state->front() == IconicState) {
      facts.minimised = true;
    }
    // A minimised window is placed nowhere, as the system shows it nowhere.
    if (facts.outer && !facts.minimised) {
      for (const Rect& monitor : monitor_rects(dpy)) {
        if (intersects(*facts.outer, monitor)) facts.placed = true;
      }
    }
    auto desktop = property_longs(dpy, w, "_NET_WM_DESKTOP", XA_CARDINAL);
    auto current = property_longs(dpy, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    if (desktop && !desktop->empty() && current && !current->empty() && desktop->front() != 0xFFFFFFFFul &&
        (desktop->front() & 0xFFFFFFFFul) != current->front()) {
      facts.cloaked = true;
    }
    facts.process_name = process_name(facts.process_id);
    return facts;
  }

  Result<std::vector<MonitorFacts>> monitors() override {
    Display* dpy = thread_display();
    if (!dpy) return fail("nao abri o display X");
    return read_monitors(dpy, true);
  }

  std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(getpid()); }

  std::optional<Rect> window_rect(WindowId window) override {
    Display* dpy = thread_display();
    if (!dpy) return std::nullopt;
    return outer_rect(dpy, static_cast<::Window>(window));
  }

  std::optional<Image> grab_window_content(WindowId window) override {
    Display* dpy = thread_display();
    if (!dpy || !extensions_.composite) return std::nullopt;
    const auto frame = toplevel_of(dpy, static_cast<::Window>(window));
    if (!frame) return std::nullopt;
    XImage* image = read_window_content(dpy, *frame, thread_reader(dpy));
    if (!image) return std::nullopt;
    return owned_image(*image);
  }

  std::optional<Image> grab_screen(const Rect& rect) override {
    Display* dpy = thread_display();
    if (!dpy) return std::nullopt;
    return grab_screen_area(dpy, rect);
  }

 private:
  static bool candidate(Display* dpy, ::Window w, bool managed) {
    XWindowAttributes attrs{};
    {
      ErrorTrap trap(dpy);
      if (!XGetWindowAttributes(dpy, w, &attrs) || trap.failed()) return false;
    }
    if (attrs.c_class == InputOnly) return false;
    if (!managed) {
      // Without a manager only mapped top-level windows that a manager would
      // handle count.
      if (attrs.map_state != IsViewable || attrs.override_redirect) return false;
    }
    // A tool window: any type but normal or dialog, or one kept off the task bar.
    // Vendor types come first in the list, each followed by its standard fallback,
    // so the first standard type is the one that counts.
    if (auto types = property_longs(dpy, w, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
      for (const unsigned long type : *types) {
        if (!is_standard_window_type(dpy, type)) continue;
        if (type != atom(dpy, "_NET_WM_WINDOW_TYPE_NORMAL") && type != atom(dpy, "_NET_WM_WINDOW_TYPE_DIALOG")) {
          return false;
        }
        break;
      }
    }
    if (has_atom(property_longs(dpy, w, "_NET_WM_STATE", XA_ATOM), atom(dpy, "_NET_WM_STATE_SKIP_TASKBAR"))) {
      return false;
    }
    return true;
  }

  Extensions extensions_;
};

}  // namespace

std::unique_ptr<Sources> make_sources(Extensions extensions) { return std::make_unique<X11Sources>(extensions); }

}  // namespace talvoro::x11
