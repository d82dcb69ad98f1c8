// The Win32 port against windows of its own: the candidate test, the facts the listing
// reads, the monitors and both grabs. Calls that Wine does not implement are reported
// as SKIP lines only under Wine; on Windows they must hold.
//
// Usage: port_check.exe     prints PASS when every case holds
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "capture/grabs.h"
#include "capture/port.h"
#include "capture/sources.h"
#include "capture/win32/windows.h"
#include "check.h"
#include "os/win32/wide_text.h"
#include "solid_window.h"

namespace {

using talvoro::win_check::check;

void skip(const std::string& what) { std::printf("SKIP %s (Wine does not implement it)\n", what.c_str()); }

HWND make_window(const wchar_t* class_name, const std::string& title, DWORD style, DWORD ex_style, HWND parent, int x,
                 int y, int width, int height) {
  HWND w = CreateWindowExW(ex_style, class_name, talvoro::wide_from_utf8(title).c_str(), style, x, y, width, height,
                           parent, nullptr, GetModuleHandleW(nullptr), nullptr);
  return w;
}

void pump(DWORD ms) {
  const DWORD until = GetTickCount() + ms;
  MSG msg;
  while (GetTickCount() < until) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(10);
  }
}

// The mean blue, green and red of the centre quarter.
bool centre_is(const talvoro::Image& image, int r, int g, int b) {
  long sum[3] = {0, 0, 0};
  long n = 0;
  for (std::uint32_t y = image.height * 3 / 8; y < image.height * 5 / 8; ++y) {
    for (std::uint32_t x = image.width * 3 / 8; x < image.width * 5 / 8; ++x) {
      const std::uint8_t* px = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
      sum[0] += px[0];
      sum[1] += px[1];
      sum[2] += px[2];
      ++n;
    }
  }
  if (n == 0) return false;
  return std::abs(sum[0] / n - b) <= 24 && std::abs(sum[1] / n - g) <= 24 && std::abs(sum[2] / n - r) <= 24;
}

// In the helper process: a "Windows.UI.Core.CoreWindow" child of the frame whose handle
// TALVORO_CORE_FRAME holds, as a store app's process puts into ApplicationFrameHost's
// frame; it lives until the frame goes.
int run_core_window(const wchar_t* frame_text) {
  HWND frame = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::wcstoull(frame_text, nullptr, 10)));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"Windows.UI.Core.CoreWindow";
  RegisterClassExW(&wc);
  HWND core = CreateWindowExW(0, wc.lpszClassName, L"app", WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, frame, nullptr,
                              wc.hInstance, nullptr);
  if (!core) return 2;
  while (IsWindow(frame)) pump(50);
  return 0;
}

// A store app's frame: the sound is the hosted CoreWindow's process's, the listing still
// sees the frame's owner.
void store_app_frame(const wchar_t* class_name) {
  HWND frame = make_window(class_name, "loja", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, nullptr, 40, 40, 300, 200);
  check(frame != nullptr, "store frame made");
  if (!frame) return;
  const std::wstring value = std::to_wstring(reinterpret_cast<std::uintptr_t>(frame));
  SetEnvironmentVariableW(L"TALVORO_CORE_FRAME", value.c_str());
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring command = L"\"" + std::wstring(exe) + L"\"";
  const bool started = CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"TALVORO_CORE_FRAME", nullptr);
  check(started, "core window helper started");
  if (!started) {
    DestroyWindow(frame);
    return;
  }
  HWND core = nullptr;
  for (int i = 0; i < 100 && !core; ++i) {
    pump(20);
    core = FindWindowExW(frame, nullptr, L"Windows.UI.Core.CoreWindow", nullptr);
  }
  check(core != nullptr, "the hosted CoreWindow appeared");
  const auto facts = talvoro::win32::read_window_facts(frame);
  check(facts.process_id == GetCurrentProcessId(), "the frame's owner stays the listed process");
  check(facts.sound_process_id == pi.dwProcessId, "sound comes from the hosted window's process");
  // A plain window hosts nobody.
  check(talvoro::win32::hosted_process(GetDesktopWindow(), GetCurrentProcessId()) == 0, "no hosted process");
  DestroyWindow(frame);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

}  // namespace

int main() {
  if (wchar_t frame[32]; GetEnvironmentVariableW(L"TALVORO_CORE_FRAME", frame, 32) > 0) return run_core_window(frame);
  const bool wine = talvoro::running_under_wine();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = talvoro::win_check::solid_window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  const HBRUSH blue = CreateSolidBrush(RGB(20, 90, 230));
  wc.hbrBackground = blue;
  wc.lpszClassName = L"TalvoroPortCheck";
  check(RegisterClassExW(&wc) != 0, "RegisterClassExW");
  // Draws only in WM_PAINT: what PrintWindow gets without full-content rendering is black.
  const HBRUSH orange = CreateSolidBrush(RGB(240, 140, 20));
  wc.hbrBackground = nullptr;
  wc.lpszClassName = L"TalvoroPortCheckPaintOnly";
  check(RegisterClassExW(&wc) != 0, "RegisterClassExW paint-only");

  // A title with a character outside the basic plane (a surrogate pair in UTF-16).
  const std::string title = "Porta \xC3\xA9 \xF0\x9F\x8E\xA8  ";
  HWND plain = make_window(L"TalvoroPortCheck", title, WS_OVERLAPPEDWINDOW, 0, nullptr, 60, 60, 360, 260);
  HWND tool =
      make_window(wc.lpszClassName, "ferramenta", WS_OVERLAPPEDWINDOW, WS_EX_TOOLWINDOW, nullptr, 500, 60, 200, 200);
  HWND hidden = make_window(L"TalvoroPortCheck", "escondida", WS_OVERLAPPEDWINDOW, 0, nullptr, 500, 300, 200, 200);
  HWND painted =
      make_window(L"TalvoroPortCheckPaintOnly", "pintada", WS_OVERLAPPEDWINDOW, 0, nullptr, 60, 360, 300, 220);
  HWND child = make_window(L"TalvoroPortCheck", "filha", WS_CHILD | WS_VISIBLE, 0, plain, 10, 10, 50, 50);
  for (HWND w : {plain, tool, hidden, child}) SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(blue));
  SetWindowLongPtrW(painted, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(orange));
  ShowWindow(plain, SW_SHOWNORMAL);
  ShowWindow(painted, SW_SHOWNORMAL);
  ShowWindow(tool, SW_SHOWNORMAL);
  UpdateWindow(plain);
  pump(700);

  auto port = talvoro::make_capture_port();
  talvoro::Sources& sources = *port.sources;

  const struct {
    const char* name;
    HWND window;
    bool candidate;
  } candidates[] = {
      {"plain window", plain, true},
      {"tool window", tool, false},
      {"hidden window", hidden, false},
      {"child window", child, false},
  };
  const auto listed = sources.candidate_windows();
  check(listed.ok(), "EnumWindows");
  for (const auto& c : candidates) {
    const auto id = talvoro::win32::to_window_id(c.window);
    check(sources.is_candidate(id) == c.candidate, std::string(c.name) + ": candidate test");
    bool in_list = false;
    if (listed) {
      for (auto w : listed.value()) in_list = in_list || w == id;
    }
    check(in_list == c.candidate, std::string(c.name) + ": in the candidate enumeration");
  }

  const auto facts = sources.window_facts(talvoro::win32::to_window_id(plain));
  check(facts.has_value(), "window facts");
  if (facts) {
    check(facts->title == title, "title read untrimmed as UTF-8: [" + facts->title + "]");
    check(facts->process_id == GetCurrentProcessId(), "process id");
    check(talvoro::lower_text(facts->process_name) == "port_check.exe", "process name: " + facts->process_name);
    check(facts->outer && facts->outer->width == 360 && facts->outer->height == 260, "outer rectangle");
    check(facts->placed, "placed on a monitor");
    check(!facts->cloaked, "not cloaked");
    check(!facts->minimised, "not minimised");
  }
  check(sources.own_process_id() == GetCurrentProcessId(), "own process id");

  const auto monitors = sources.monitors();
  check(monitors.ok() && !monitors->empty(), "at least one monitor");
  if (monitors) {
    for (const auto& m : monitors.value()) {
      const auto number = talvoro::display_number(m.device_name);
      check(number && *number >= 1, "display number of " + m.device_name);
      check(m.rect.width > 0 && m.rect.height > 0, "monitor rectangle");
      check(m.friendly_name || m.description, "a monitor name from the system");
    }
    const auto first = talvoro::find_monitor(sources, 1);
    check(first.ok(), "monitor 1 found");
  }

  // The screen shows the window where it is; the grab range is the core's.
  const auto rect = sources.window_rect(talvoro::win32::to_window_id(plain));
  check(rect.has_value(), "window rectangle");
  if (rect) {
    const auto screen = talvoro::screen_region_grab(sources, *rect);
    check(screen && screen->width == 360 && screen->height == 260 && screen->pixels.size() == 360u * 260 * 4,
          "screen grab size");
    if (screen) check(centre_is(*screen, 20, 90, 230), "screen grab shows the window's colour");
    const talvoro::Rect too_wide{0, 0, 8000, 100};
    check(!talvoro::screen_region_grab(sources, too_wide), "an 8000 pixel wide region is not grabbed");
  }
  // PrintWindow with full content reproduces both windows on Windows; Wine renders the
  // paint-only one black, and the window image grab then takes the screen's picture.
  const struct {
    const char* name;
    HWND window;
    int r, g, b;
  } grabs[] = {
      {"class-painted window", plain, 20, 90, 230},
      {"paint-only window", painted, 240, 140, 20},
  };
  for (const auto& c : grabs) {
    const auto id = talvoro::win32::to_window_id(c.window);
    const auto content = sources.grab_window_content(id);
    const bool shown = content && centre_is(*content, c.r, c.g, c.b);
    if (!shown && wine && content && talvoro::is_dark(*content)) {
      skip(std::string("PrintWindow with PW_RENDERFULLCONTENT of the ") + c.name);
    } else {
      check(shown, std::string("PrintWindow shows the ") + c.name);
    }
    const auto grabbed = talvoro::window_image_grab(sources, id);
    check(grabbed && centre_is(*grabbed, c.r, c.g, c.b), std::string("window image grab shows the ") + c.name);
  }

  const bool change_driven = port.video->graphics_capture_available();
  if (!change_driven && wine) skip("Windows.Graphics.Capture");

  store_app_frame(L"TalvoroPortCheck");

  DestroyWindow(child);
  DestroyWindow(plain);
  DestroyWindow(painted);
  DestroyWindow(tool);
  DestroyWindow(hidden);
  return talvoro::win_check::finish("port");
}
