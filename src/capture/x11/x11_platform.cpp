/*
 * Lists the windows and monitors of an X display, describes them and takes single images of them,
 * while continuous capture is handed on to start_change_capture and open_damage_duplication. One
 * object probes the server's extensions at construction and keeps the results as flags; its later
 * queries go through thread_display() instead of the connection it opened itself. Windows can
 * vanish between any two requests, so many of the requests run under an ErrorTrap and a lost
 * window becomes an empty result. Monitors are identified by their 1-based place in the RandR
 * list, and monitor_rect() turns such a number back into a current rectangle.
 */
#include "capture/x11/x11_platform.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "capture/sources.h"
#include "capture/x11/client_windows.h"
#include "capture/x11/x11_common.h"

namespace talvoro::x11 {
namespace {

// Follows the root's property to the check window and requires that window to carry the same
// property pointing at itself. A missing or empty property at either step counts as no manager,
// which sends candidate_windows() to the window tree.
bool has_window_manager(Display* dpy, ::Window root) {
  auto check = property_longs(dpy, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (!check || check->empty()) return false;
  // A dead manager leaves the root property behind; its check window names itself.
  auto self = property_longs(dpy, check->front(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  return self && !self->empty() && self->front() == check->front();
}

// Latin-1 byte values equal their Unicode code points, so each byte from 0x80 up becomes exactly
// two UTF-8 bytes. For example 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // Without the unsigned cast, a byte from 0x80 up would be negative where char is signed, would
    // pass the test below and be copied unconverted.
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

// Tries the UTF-8 _NET_WM_NAME first, then WM_NAME decoded by the type it was stored with. The
// result is not checked for valid UTF-8 here; window_facts() does that and clears a title that
// fails.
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
  // prop only borrows the bytes of name, so name must outlive the conversion call.
  prop.value = reinterpret_cast<unsigned char*>(name->data());
  prop.encoding = wm_type;
  prop.format = 8;
  prop.nitems = name->size();
  char** list = nullptr;
  int count = 0;
  std::string out;
  // A negative result is an error, while a positive one counts characters that could not be
  // converted; the text is still usable then, hence >= 0 and not == 0.
  if (Xutf8TextPropertyToTextList(dpy, &prop, &list, &count) >= 0 && list) {
    for (int i = 0; i < count; ++i) out += list[i];
    XFreeStringList(list);
  }
  return out;
}

// Prefers the file name behind /proc/<pid>/exe and falls back to comm when the link can't be read.
// Pid 0 stands for unknown, and a process that has already exited yields an empty string, as
// getline then reads nothing.
std::string process_name(std::uint32_t pid) {
  if (pid == 0) return {};
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (!ec && !exe.filename().empty()) {
    // An executable replaced since the start (an upgrade) reads as "name (deleted)".
    std::string name = exe.filename().string();
    constexpr std::string_view deleted = " (deleted)";
    // "editor (deleted)" becomes "editor". The strict size comparison keeps a file whose whole
    // name is the suffix from ending up empty.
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

// An absent property is treated like an empty list, so callers can pass the result of
// property_longs() straight in.
bool has_atom(const std::optional<std::vector<unsigned long>>& list, Atom a) {
  return list && std::find(list->begin(), list->end(), a) != list->end();
}

// Edges are half open: rectangles that merely touch do not intersect. A window starting at x =
// 1920 is not on a monitor covering 0 to 1919, because 1920 < 0 + 1920 is false.
bool intersects(const Rect& a, const Rect& b) {
  return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;
}

// EDID descriptor 0xFC holds the monitor's own name.
std::optional<std::string> edid_monitor_name(const unsigned char* edid, std::size_t size) {
  // The base EDID block is 128 bytes; checking that once keeps every descriptor read below within
  // the buffer.
  if (size < 128) return std::nullopt;
  // Visits the four 18-byte descriptors at offsets 54, 72, 90 and 108. The last ends at 126, just
  // before the extension count and the checksum.
  for (std::size_t at = 54; at + 18 <= 126; at += 18) {
    const unsigned char* d = edid + at;
    if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0xFC) {
      std::string name(reinterpret_cast<const char*>(d + 5), 13);
      // The text field is 13 bytes, ended by a newline and padded with spaces when shorter. With
      // no newline, find() gives npos and all 13 bytes are kept.
      name = name.substr(0, name.find('\n'));
      while (!name.empty() && name.back() == ' ') name.pop_back();
      return name;
    }
  }
  return std::nullopt;
}

// Active monitors in RandR order, or the whole root window as a single one when RandR is missing
// or gives no list. The order matters: monitor_rect() indexes into it with the numbers that
// monitors() hands out, so both must ask for the same list.
std::vector<Rect> monitor_rects(Display* dpy, ::Window root) {
  std::vector<Rect> rects;
  int event_base = 0;
  int error_base = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    int count = 0;
    if (XRRMonitorInfo* list = XRRGetMonitors(dpy, root, True, &count)) {
      for (int i = 0; i < count; ++i) rects.push_back({list[i].x, list[i].y, list[i].width, list[i].height});
      XRRFreeMonitors(list);
      return rects;
    }
  }
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(dpy, root, &attrs)) rects.push_back({0, 0, attrs.width, attrs.height});
  return rects;
}

// Copies the pixels into tightly packed rows of width * 4 bytes, so the result no longer depends
// on the XImage.
std::optional<Image> image_from(const XImage& ximage) {
  Image image;
  image.width = static_cast<std::uint32_t>(ximage.width);
  image.height = static_cast<std::uint32_t>(ximage.height);
  // Widening to size_t before multiplying keeps the byte count from wrapping in 32 bits for very
  // large images.
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  copy_pixels(ximage, image.pixels.data(), std::size_t{image.width} * 4);
  return image;
}

// One reader per thread, built on first use. The dpy argument counts only in that first call;
// later calls return the same reader, so a thread must keep to one connection.
ImageReader* thread_reader(Display* dpy) {
  thread_local std::unique_ptr<ImageReader> reader;
  if (!reader) reader = std::make_unique<ImageReader>(dpy);
  return reader.get();
}

class X11Platform final : public Platform {
 public:
  X11Platform() {
    // If no display opens, all three flags stay false: graphics capture reports itself unavailable
    // and grab_window_content() returns nothing.
    keeper_ = open_display();
    if (!keeper_) return;
    int a = 0;
    int b = 0;
    composite_ = XCompositeQueryExtension(keeper_, &a, &b) != 0;
    damage_ = XDamageQueryExtension(keeper_, &a, &b) != 0;
    shm_ = XShmQueryExtension(keeper_) != 0;
    if (composite_) {
      // Every top-level window keeps its own content off screen from now on, so a
      // covered window can still be grabbed. The redirection lasts as long as this
      // connection, that is, as long as the process.
      ErrorTrap trap(keeper_);
      XCompositeRedirectSubwindows(keeper_, DefaultRootWindow(keeper_), CompositeRedirectAutomatic);
      if (trap.failed()) composite_ = false;
    }
  }

  // With a manager that publishes _NET_CLIENT_LIST, that list decides, even if no window in it
  // passes candidate(). Otherwise the window tree is searched under the stricter unmanaged rules.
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

  // Returns nullopt only when there is no display. A property that can't be read just leaves its
  // fact unset, so the caller still gets the rest.
  std::optional<WindowFacts> window_facts(WindowId id) override {
    Display* dpy = thread_display();
    if (!dpy) return std::nullopt;
    const auto w = static_cast<::Window>(id);
    const ::Window root = DefaultRootWindow(dpy);
    WindowFacts facts;
    // A title or name that is not text (bytes in no encoding) reads as empty.
    facts.title = window_title(dpy, w);
    if (!is_utf8(facts.title)) facts.title.clear();
    if (auto pid = property_longs(dpy, w, "_NET_WM_PID", XA_CARDINAL); pid && !pid->empty()) {
      facts.process_id = static_cast<std::uint32_t>(pid->front());
    }
    // The outer rectangle and both minimised checks must come before the monitor test below, which
    // depends on them.
    facts.outer = outer_rect(dpy, w);
    const auto state = property_longs(dpy, w, "_NET_WM_STATE", XA_ATOM);
    facts.minimised = has_atom(state, atom(dpy, "_NET_WM_STATE_HIDDEN"));
    // The older ICCCM state is consulted as well, so a manager that sets only WM_STATE still has
    // its iconified windows recognised.
    if (auto wm_state = property_longs(dpy, w, "WM_STATE", atom(dpy, "WM_STATE"));
        wm_state && !wm_state->empty() && wm_state->front() == IconicState) {
      facts.minimised = true;
    }
    // A minimised window is placed nowhere, as the system shows it nowhere.
    if (facts.outer && !facts.minimised) {
      for (const Rect& monitor : monitor_rects(dpy, root)) {
        if (intersects(*facts.outer, monitor)) facts.placed = true;
      }
    }
    // Both properties are needed for a comparison; if either is missing or empty, the window is
    // not marked as cloaked.
    auto desktop = property_longs(dpy, w, "_NET_WM_DESKTOP", XA_CARDINAL);
    auto current = property_longs(dpy, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    if (desktop && !desktop->empty() && current && !current->empty() && desktop->front() != 0xFFFFFFFFul &&
        (desktop->front() & 0xFFFFFFFFul) != current->front()) {
      facts.cloaked = true;
    }
    facts.process_name = process_name(facts.process_id);
    if (!is_utf8(facts.process_name)) facts.process_name.clear();
    return facts;
  }

  // Without RandR the whole root window is reported as monitor 1. With RandR, handle and
  // device_name are both the list position plus one, the number that monitor_rect() expects.
  Result<std::vector<MonitorFacts>> monitors() override {
    Display* dpy = thread_display();
    if (!dpy) return fail("nao abri o display X");
    const ::Window root = DefaultRootWindow(dpy);
    std::vector<MonitorFacts> out;
    int event_base = 0;
    int error_base = 0;
    if (!XRRQueryExtension(dpy, &event_base, &error_base)) {
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(dpy, root, &attrs)) return fail("XGetWindowAttributes falhou");
      out.push_back(MonitorFacts{1, "1", std::nullopt, std::nullopt, {0, 0, attrs.width, attrs.height}});
      return out;
    }
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy, root, True, &count);
    if (!list) return fail("XRRGetMonitors falhou");
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy, root);
    const Atom edid_atom = atom(dpy, "EDID");
    for (int i = 0; i < count; ++i) {
      MonitorFacts facts;
      facts.handle = static_cast<std::uint64_t>(i + 1);
      facts.device_name = std::to_string(i + 1);
      facts.rect = {list[i].x, list[i].y, list[i].width, list[i].height};
      // A monitor may span several outputs. The first output that yields a name supplies
      // friendly_name, and the first that yields a connector name supplies description; they need
      // not be the same output.
      for (int o = 0; o < list[i].noutput; ++o) {
        const RROutput output = list[i].outputs[o];
        if (!facts.friendly_name) {
          Atom type = 0;
          int format = 0;
          unsigned long items = 0;
          unsigned long after = 0;
          unsigned char* data = nullptr;
          // An output can disappear after the list was fetched; the trap turns that error into a
          // missing name for this output instead of a failed listing.
          ErrorTrap trap(dpy);
          // The length of 128 counts 32-bit units, so up to 512 bytes arrive. Format 8 is required
          // because only then does items count bytes, which is how edid_monitor_name() takes it.
          if (XRRGetOutputProperty(dpy, output, edid_atom, 0, 128, False, False, AnyPropertyType, &type, &format,
                                   &items, &after, &data) == 0 &&
              !trap.failed() && data && format == 8) {
            facts.friendly_name = edid_monitor_name(data, items);
          }
          // Freed outside the success test, since data may have been allocated even when the reply
          // is rejected for its format.
          if (data) XFree(data);
        }
        if (!facts.description && resources) {
          ErrorTrap trap(dpy);
          if (XRROutputInfo* info = XRRGetOutputInfo(dpy, resources, output)) {
            if (!trap.failed() && info->name)
              facts.description = std::string(info->name, static_cast<std::size_t>(info->nameLen));
            XRRFreeOutputInfo(info);
          }
        }
      }
      out.push_back(std::move(facts));
    }
    if (resources) XRRFreeScreenResources(resources);
    XRRFreeMonitors(list);
    return out;
  }

  std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(getpid()); }

  std::optional<Rect> window_rect(WindowId window) override {
    Display* dpy = thread_display();
    if (!dpy) return std::nullopt;
    return outer_rect(dpy, static_cast<::Window>(window));
  }

  // Reads the window's off-screen pixmap, which the redirection set up in the constructor
  // provides, so windows on top do not show. Redirection covers the root's direct children, hence
  // the step from the client to its top-level frame first.
  std::optional<Image> grab_window_content(WindowId window) override {
    Display* dpy = thread_display();
    if (!dpy || !composite_) return std::nullopt;
    const auto frame = toplevel_of(dpy, static_cast<::Window>(window));
    if (!frame) return std::nullopt;
    XWindowAttributes attrs{};
    {
      ErrorTrap trap(dpy);
      if (!XGetWindowAttributes(dpy, *frame, &attrs) || trap.failed()) return std::nullopt;
    }
    // An unmapped window (minimised, another desktop) has no content to name.
    if (attrs.map_state != IsViewable) return std::nullopt;
    Pixmap pixmap = 0;
    {
      ErrorTrap trap(dpy);
      pixmap = XCompositeNameWindowPixmap(dpy, *frame);
      if (trap.failed()) return std::nullopt;
    }
    // The named pixmap includes the X border, which attrs.width and attrs.height leave out: 800
    // wide with a border of 2 gives 804.
    const auto width = static_cast<unsigned>(attrs.width + 2 * attrs.border_width);
    const auto height = static_cast<unsigned>(attrs.height + 2 * attrs.border_width);
    std::optional<Image> image;
    if (XImage* ximage =
            thread_reader(dpy)->read(pixmap, 0, 0, width, height, static_cast<unsigned>(attrs.depth), attrs.visual)) {
      image = image_from(*ximage);
    }
    // The pixels are already copied, so the pixmap can go. It is freed on a failed read too, as
    // each successful naming creates a new pixmap on the server.
    ErrorTrap trap(dpy);
    XFreePixmap(dpy, pixmap);
    return image;
  }

  // The image has the size of rect even where rect leaves the screen. A rect wholly outside gives
  // an all-zero image, while nullopt means an empty rect, no display or a failed read.
  std::optional<Image> grab_screen(const Rect& rect) override {
    Display* dpy = thread_display();
    if (!dpy || rect.width <= 0 || rect.height <= 0) return std::nullopt;
    const int screen = DefaultScreen(dpy);
    const ::Window root = RootWindow(dpy, screen);
    // The size now, not the one cached when the connection opened: a connection
    // outlives RandR resizes (the soft window engine keeps one for the whole share).
    int sw = DisplayWidth(dpy, screen);
    int sh = DisplayHeight(dpy, screen);
    {
      ::Window root_out = 0;
      int gx = 0;
      int gy = 0;
      unsigned gw = 0;
      unsigned gh = 0;
      unsigned border = 0;
      unsigned depth = 0;
      ErrorTrap trap(dpy);
      if (XGetGeometry(dpy, root, &root_out, &gx, &gy, &gw, &gh, &border, &depth) && !trap.failed()) {
        sw = static_cast<int>(gw);
        sh = static_cast<int>(gh);
      }
    }
    Image image;
    image.width = static_cast<std::uint32_t>(rect.width);
    image.height = static_cast<std::uint32_t>(rect.height);
    image.pixels.assign(std::size_t{image.width} * image.height * 4, 0);
    // Only the part on the screen is read; the rest stays black.
    const int x0 = std::max(rect.left, 0);
    const int y0 = std::max(rect.top, 0);
    const int x1 = std::min(rect.left + rect.width, sw);
    const int y1 = std::min(rect.top + rect.height, sh);
    // Stops before the unsigned casts below, where a negative width or height would turn into a
    // huge one.
    if (x1 <= x0 || y1 <= y0) return image;
    XImage* ximage =
        thread_reader(dpy)->read(root, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0),
                                 static_cast<unsigned>(DefaultDepth(dpy, screen)), DefaultVisual(dpy, screen));
    if (!ximage) return std::nullopt;
    const std::size_t pitch = std::size_t{image.width} * 4;
    copy_pixels(*ximage,
                image.pixels.data() + static_cast<std::size_t>(y0 - rect.top) * pitch +
                    static_cast<std::size_t>(x0 - rect.left) * 4,
                pitch);
    return image;
  }

  bool graphics_capture_available() override { return composite_ && damage_ && shm_; }

  Result<std::unique_ptr<CaptureControl>> start_graphics_capture(const CaptureTarget& target,
                                                                 std::shared_ptr<FrameChannel> frames,
                                                                 ReadySender ready) override {
    return start_change_capture(target, std::move(frames), std::move(ready));
  }

  Result<std::unique_ptr<MonitorDuplication>> open_monitor_duplication(const MonitorFacts& monitor) override {
    return open_damage_duplication(monitor);
  }

 private:
  // Decides whether a window is offered for capture. With managed set, unmapped windows pass too,
  // so minimised ones stay listed.
  static bool candidate(Display* dpy, ::Window w, bool managed) {
    XWindowAttributes attrs{};
    {
      ErrorTrap trap(dpy);
      if (!XGetWindowAttributes(dpy, w, &attrs) || trap.failed()) return false;
    }
    // InputOnly windows receive events but have no pixels to capture.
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

  Display* keeper_ = nullptr;
  bool composite_ = false;
  bool damage_ = false;
  bool shm_ = false;
};

}  // namespace

std::optional<Rect> monitor_rect(Display* dpy, std::uint64_t number) {
  const std::vector<Rect> rects = monitor_rects(dpy, DefaultRootWindow(dpy));
  // Zero is refused before the subtraction below, which would otherwise wrap to a huge index.
  if (number == 0 || number > rects.size()) return std::nullopt;
  return rects[number - 1];
}

// Translates the client's origin to root coordinates, then widens the rectangle by the frame the
// manager reports. Works on the client window, not on its frame, and returns nullopt if the window
// is gone.
std::optional<Rect> outer_rect(Display* dpy, ::Window w) {
  ErrorTrap trap(dpy);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, w, &attrs)) return std::nullopt;
  int x = 0;
  int y = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) return std::nullopt;
  if (trap.failed()) return std::nullopt;
  long left = 0, right = 0, top = 0, bottom = 0;
  // The order is left, right, top, bottom. With extents 5, 5, 30, 5, an 800x600 client at (105,
  // 130) gives an outer rectangle at (100, 100) of 810x635. Without exactly four values the client
  // area is used unchanged.
  if (auto extents = property_longs(dpy, w, "_NET_FRAME_EXTENTS", XA_CARDINAL); extents && extents->size() == 4) {
    left = static_cast<long>((*extents)[0]);
    right = static_cast<long>((*extents)[1]);
    top = static_cast<long>((*extents)[2]);
    bottom = static_cast<long>((*extents)[3]);
  }
  return Rect{static_cast<std::int32_t>(x - left), static_cast<std::int32_t>(y - top),
              static_cast<std::int32_t>(attrs.width + left + right),
              static_cast<std::int32_t>(attrs.height + top + bottom)};
}

}  // namespace talvoro::x11

namespace talvoro {

std::unique_ptr<Platform> make_native_platform() {
  // Must stay ahead of the constructor, which already opens a connection.
  x11::init_xlib();
  return std::make_unique<x11::X11Platform>();
}

}  // namespace talvoro
