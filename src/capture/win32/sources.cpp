// The Win32 port's sources: EnumWindows and window facts, monitors and their names,
// the PrintWindow and screen grabs. No state: every call asks the system afresh.
#include "capture/win32/sources.h"

#include "capture/win32/gdi_grab.h"
#include "capture/win32/monitors.h"
#include "capture/win32/windows.h"

namespace talvoro::win32 {
namespace {

class Win32Sources final : public Sources {
 public:
  Result<std::vector<WindowId>> candidate_windows() override { return enumerate_candidate_windows(); }
  bool is_candidate(WindowId window) override { return is_candidate_window(to_hwnd(window)); }
  std::optional<WindowFacts> window_facts(WindowId window) override { return read_window_facts(to_hwnd(window)); }
  Result<std::vector<MonitorFacts>> monitors() override { return enumerate_monitors(); }
  std::uint32_t own_process_id() override { return GetCurrentProcessId(); }
  std::optional<Rect> window_rect(WindowId window) override { return outer_rect(to_hwnd(window)); }
  std::optional<Image> grab_window_content(WindowId window) override { return print_window(to_hwnd(window)); }
  std::optional<Image> grab_screen(const Rect& rect) override { return grab_screen_region(rect); }
};

}  // namespace

std::unique_ptr<Sources> make_sources() { return std::make_unique<Win32Sources>(); }

}  // namespace talvoro::win32
