#include "capture/win32/windows.h"

#include <dwmapi.h>

#include "capture/win32/process_name.h"
#include "os/win32/error_text.h"
#include "os/win32/wide_text.h"

namespace talvoro::win32 {
namespace {

BOOL CALLBACK collect_candidate(HWND window, LPARAM param) {
  // Each call fills only its own vector, so enumerations on several threads never meet.
  if (is_candidate_window(window)) reinterpret_cast<std::vector<WindowId>*>(param)->push_back(to_window_id(window));
  return TRUE;
}

std::string window_title(HWND window) {
  const int length = GetWindowTextLengthW(window);
  if (length <= 0) return {};
  std::wstring buf(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(window, buf.data(), length + 1);
  if (got <= 0) return {};
  return utf8_from_wide(std::wstring_view(buf.data(), static_cast<std::size_t>(got))).value_or(std::string());
}

// A window of another virtual desktop or a suspended store app is present but cloaked.
// Where DWM cannot tell (Wine answers E_NOTIMPL) the window counts as shown.
bool is_cloaked(HWND window) {
  DWORD cloaked = 0;
  const HRESULT hr = DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked);
  return SUCCEEDED(hr) && cloaked != 0;
}

}  // namespace

bool is_candidate_window(HWND window) {
  if (!IsWindowVisible(window)) return false;
  RECT client{};
  if (!GetClientRect(window, &client)) return false;
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  if (style & WS_CHILD) return false;
  const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  return (ex_style & WS_EX_TOOLWINDOW) == 0;
}

Result<std::vector<WindowId>> enumerate_candidate_windows() {
  std::vector<WindowId> out;
  if (!EnumWindows(collect_candidate, reinterpret_cast<LPARAM>(&out))) return fail(windows_error_text(GetLastError()));
  return out;
}

std::optional<Rect> outer_rect(HWND window) {
  RECT r{};
  if (!GetWindowRect(window, &r)) return std::nullopt;
  return Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// A store app's window is a frame that ApplicationFrameHost draws around the app's own
// CoreWindow, a child owned by the app's process; the sound comes from that process.
// A known limit: while such an app is minimised (or suspended) its CoreWindow may have
// left the frame, so the frame's own process (ApplicationFrameHost) is all there is to
// record, and that share has no sound until it is started again with the app restored.
std::uint32_t hosted_process(HWND frame, DWORD frame_pid) {
  const HWND core = FindWindowExW(frame, nullptr, L"Windows.UI.Core.CoreWindow", nullptr);
  if (!core) return 0;
  DWORD pid = 0;
  GetWindowThreadProcessId(core, &pid);
  return pid != frame_pid ? pid : 0;
}

WindowFacts read_window_facts(HWND window) {
  WindowFacts facts;
  facts.title = window_title(window);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  facts.process_id = pid;
  facts.outer = outer_rect(window);
  facts.placed = MonitorFromWindow(window, MONITOR_DEFAULTTONULL) != nullptr;
  facts.cloaked = is_cloaked(window);
  facts.minimised = IsIconic(window) != 0;
  facts.process_name = process_name(pid);
  facts.sound_process_id = hosted_process(window, pid);
  return facts;
}

}  // namespace talvoro::win32
