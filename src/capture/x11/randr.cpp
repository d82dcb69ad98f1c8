/*
 * Lists the monitors with their places and names, and tracks one of them by its number while the
 * screen layout changes. Numbers are positions in the list, so they are looked up afresh in a new
 * listing rather than kept as lasting identities. The follower gathers events into a single flag
 * through handle(), and check() then does one new listing and compares the rectangle with the last
 * known one. Callers should drain their events into handle() before they call check().
 */
#include "capture/x11/randr.h"

#include <string>

#include "capture/x11/display.h"
#include "capture/x11/error_trap.h"

namespace talvoro::x11 {
namespace {

// EDID descriptor 0xFC holds the monitor's own name.
std::optional<std::string> edid_monitor_name(const unsigned char* edid, std::size_t size) {
  if (size < 128) return std::nullopt;
  // Four descriptors of 18 bytes start at 54, 72, 90 and 108; the last ends at 126, inside the 128
  // bytes checked above.
  for (std::size_t at = 54; at + 18 <= 126; at += 18) {
    const unsigned char* d = edid + at;
    if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0xFC) {
      // The text field has 13 bytes and no terminating zero, so the length is given. A shorter
      // name ends at a newline and a full one has none, in which case find gives npos and substr
      // keeps all 13.
      std::string name(reinterpret_cast<const char*>(d + 5), 13);
      name = name.substr(0, name.find('\n'));
      while (!name.empty() && name.back() == ' ') name.pop_back();
      return name;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<MonitorFacts>> read_monitors(Display* dpy, bool names) {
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
  // Takes the configuration the server already holds, without probing the outputs again. If it is
  // null, only the descriptions are left out.
  XRRScreenResources* resources = names ? XRRGetScreenResourcesCurrent(dpy, root) : nullptr;
  const Atom edid_atom = atom(dpy, "EDID");
  for (int i = 0; i < count; ++i) {
    MonitorFacts facts;
    facts.handle = static_cast<std::uint64_t>(i + 1);
    facts.device_name = std::to_string(i + 1);
    facts.rect = {list[i].x, list[i].y, list[i].width, list[i].height};
    // A monitor may span several outputs. Each of the two names comes from the first output that
    // yields it, so they can come from different ones.
    for (int o = 0; names && o < list[i].noutput; ++o) {
      const RROutput output = list[i].outputs[o];
      if (!facts.friendly_name) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        ErrorTrap trap(dpy);
        // The length 128 counts 32-bit units, so up to 512 bytes come back. Format 8 makes `items`
        // a byte count, which is what edid_monitor_name takes as its size.
        if (XRRGetOutputProperty(dpy, output, edid_atom, 0, 128, False, False, AnyPropertyType, &type, &format, &items,
                                 &after, &data) == 0 &&
            !trap.failed() && data && format == 8) {
          facts.friendly_name = edid_monitor_name(data, items);
        }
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

// Asks for no names, which spares the requests per output; the follower comes through here at
// least once for each second that it is checked.
std::vector<Rect> monitor_rects(Display* dpy) {
  std::vector<Rect> rects;
  if (auto monitors = read_monitors(dpy, false)) {
    for (const MonitorFacts& monitor : monitors.value()) rects.push_back(monitor.rect);
    return rects;
  }
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &attrs)) rects.push_back({0, 0, attrs.width, attrs.height});
  return rects;
}

std::optional<Rect> monitor_rect(Display* dpy, std::uint64_t number) {
  const std::vector<Rect> rects = monitor_rects(dpy);
  // Zero is refused before the subtraction below could wrap round. With two monitors, 2 reads
  // rects[1] and 3 gives nullopt.
  if (number == 0 || number > rects.size()) return std::nullopt;
  return rects[number - 1];
}

MonitorFollower::MonitorFollower(Display* dpy, const MonitorFacts& monitor)
    : dpy_(dpy), number_(monitor.handle), rect_(monitor.rect), checked_(Clock::now()) {
  const ::Window root = DefaultRootWindow(dpy_);
  int error_base = 0;
  if (XRRQueryExtension(dpy_, &randr_base_, &error_base)) {
    XRRSelectInput(dpy_, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  } else {
    randr_base_ = 0;
  }
  // XSelectInput replaces this connection's whole event mask on the root, so another call for the
  // root on the same connection must include StructureNotifyMask or ConfigureNotify stops
  // arriving.
  XSelectInput(dpy_, root, StructureNotifyMask);
}

bool MonitorFollower::handle(XEvent& event) {
  // The base is tested first because a base of 0 means no RandR, and its range would then match
  // unrelated event types.
  if ((randr_base_ && event.type >= randr_base_ && event.type <= randr_base_ + RRNotify) ||
      (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(dpy_))) {
    // Brings Xlib's cached screen size, as DisplayWidth and DisplayHeight return it, up to date.
    XRRUpdateConfiguration(&event);
    changed_ = true;
    return true;
  }
  return false;
}

MonitorFollower::Place MonitorFollower::check(Clock::time_point now) {
  if (!changed_ && now - checked_ < std::chrono::seconds(1)) return Place::Same;
  // Any number of events since the last look cost one listing, and that look also restarts the
  // one-second wait.
  changed_ = false;
  checked_ = now;
  const auto rect = monitor_rect(dpy_, number_);
  if (!rect) return Place::Gone;
  // A change of size alone also counts as Moved, so callers must take the new width and height as
  // well as the position.
  if (rect->left == rect_.left && rect->top == rect_.top && rect->width == rect_.width &&
      rect->height == rect_.height) {
    return Place::Same;
  }
  rect_ = *rect;
  return Place::Moved;
}

}  // namespace talvoro::x11
