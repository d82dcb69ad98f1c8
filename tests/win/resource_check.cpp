// Reads the resources back from a built executable: the version block (fixed and
// string values), the icon group 32512 (its images in order, and LoadIconW), the
// manifest's one dependency, and the per-monitor (v2) DPI awareness it declares.
//
// Usage: resource_check.exe PATH-TO-EXE     prints PASS when all hold
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "os/win32/wide_text.h"

namespace {

using talvoro::win_check::check;

std::string version_string(std::vector<BYTE>& block, const wchar_t* name) {
  std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || !value || length == 0) return "<missing>";
  return talvoro::utf8_from_wide_lenient(std::wstring_view(static_cast<const wchar_t*>(value), length - 1));
}

#pragma pack(push, 2)
struct GroupIconEntry {
  BYTE width;
  BYTE height;
  BYTE colours;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  WORD id;
};
struct GroupIconHeader {
  WORD reserved;
  WORD type;
  WORD count;
};
#pragma pack(pop)

}  // namespace

int main() {
  // The path as the system holds it, not through the ANSI code page.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 2) {
    std::printf("FAIL usage: resource_check.exe PATH-TO-EXE\n");
    return 2;
  }
  const wchar_t* exe = argv[1];

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe, &ignored);
  check(size > 0, "GetFileVersionInfoSizeW found no version block");
  if (size > 0) {
    std::vector<BYTE> block(size);
    check(GetFileVersionInfoW(exe, 0, size, block.data()) != 0, "GetFileVersionInfoW");
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed) {
      check(fixed->dwSignature == 0xFEEF04BD, "fixed block signature");
      check(fixed->dwFileVersionMS == 0x00000001 && fixed->dwFileVersionLS == 0x00000000, "file version 0.1.0.0");
      check(fixed->dwProductVersionMS == 0x00000001 && fixed->dwProductVersionLS == 0x00000000,
            "product version 0.1.0.0");
      check(fixed->dwFileOS == 0x40004, "file OS " + std::to_string(fixed->dwFileOS));
      check(fixed->dwFileType == VFT_APP, "file type application");
    } else {
      check(false, "no fixed version block");
    }
    const struct {
      const wchar_t* name;
      const char* want;
    } strings[] = {{L"FileDescription", "Talvoro"},
                   {L"ProductName", "Talvoro"},
                   {L"FileVersion", "0.1.0"},
                   {L"ProductVersion", "0.1.0"},
                   {L"CompanyName", "vantrel"}};
    for (const auto& s : strings) {
      const std::string got = version_string(block, s.name);
      check(got == s.want, talvoro::utf8_from_wide_lenient(s.name) + ": " + got);
    }
  }

  const HMODULE module = LoadLibraryExW(exe, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  check(module != nullptr, "LoadLibraryExW as data " + std::to_string(GetLastError()));
  if (module) {
    const HICON icon = LoadIconW(module, MAKEINTRESOURCEW(32512));
    check(icon != nullptr, "LoadIconW 32512: " + std::to_string(GetLastError()));
    if (icon) {
      ICONINFO info{};
      if (GetIconInfo(icon, &info)) {
        BITMAP bitmap{};
        GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
        check(bitmap.bmWidth == GetSystemMetrics(SM_CXICON), "icon width " + std::to_string(bitmap.bmWidth));
        if (info.hbmColor) DeleteObject(info.hbmColor);
        if (info.hbmMask) DeleteObject(info.hbmMask);
      } else {
        check(false, "GetIconInfo");
      }
    }
    // The group lists its images in the order the drawing tools expect.
    const HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    check(group != nullptr, "icon group 32512");
    if (group) {
      const auto* header = static_cast<const GroupIconHeader*>(LockResource(LoadResource(module, group)));
      const int want[] = {32, 16, 24, 48, 64, 256};
      check(header && header->count == 6, "six images in the icon group");
      if (header && header->count == 6) {
        const auto* entries = reinterpret_cast<const GroupIconEntry*>(header + 1);
        for (int i = 0; i < 6; ++i) {
          const int side = entries[i].width == 0 ? 256 : entries[i].width;
          check(side == want[i] && entries[i].bit_count == 32, "image " + std::to_string(i) + ": " +
                                                                   std::to_string(side) + " px, " +
                                                                   std::to_string(entries[i].bit_count) + " bits");
        }
      }
    }
    const HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    check(manifest != nullptr, "manifest 1");
    if (manifest) {
      const auto* text = static_cast<const char*>(LockResource(LoadResource(module, manifest)));
      const std::string body(text, SizeofResource(module, manifest));
      check(body.find("name=\"Microsoft.Windows.Common-Controls\"") != std::string::npos &&
                body.find("version=\"6.0.0.0\"") != std::string::npos &&
                body.find("publicKeyToken=\"6595b64144ccf1df\"") != std::string::npos,
            "manifest names Common-Controls 6.0.0.0");
    }
    FreeLibrary(module);
  }

  // The DPI awareness as the loader reads it: the manifest through an activation context.
  ACTCTXW actctx{};
  actctx.cbSize = sizeof actctx;
  actctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  actctx.lpSource = exe;
  actctx.lpResourceName = MAKEINTRESOURCEW(1);
  const HANDLE context = CreateActCtxW(&actctx);
  check(context != INVALID_HANDLE_VALUE, "activation context of the manifest: " + std::to_string(GetLastError()));
  if (context != INVALID_HANDLE_VALUE) {
    const struct {
      const wchar_t* space;
      const wchar_t* name;
      const wchar_t* want;
    } settings[] = {{L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness", L"PerMonitorV2"},
                    {L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware", L"true/pm"}};
    for (const auto& setting : settings) {
      wchar_t value[64] = {};
      SIZE_T written = 0;
      const bool read = QueryActCtxSettingsW(0, context, setting.space, setting.name, value, 63, &written);
      check(read && std::wstring(value) == setting.want, "manifest " + talvoro::utf8_from_wide_lenient(setting.name) +
                                                             ": [" + talvoro::utf8_from_wide_lenient(value) + "]");
    }
    ReleaseActCtx(context);
  }
  return talvoro::win_check::finish("resources");
}
