// rand_s is declared only on request.
#define _CRT_RAND_S
#include "os/fs.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "os/win32/error_text.h"

namespace talvoro {
namespace fs = std::filesystem;

namespace {
std::string system_text(DWORD err) { return windows_error_text(err); }
}  // namespace

std::optional<fs::path> executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
    if (buf.size() > 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

FileRead read_file_up_to(const fs::path& path, std::size_t max_size) {
  FileRead result;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      result.outcome = FileRead::Outcome::Missing;
    } else {
      result.error = system_text(err);
    }
    return result;
  }
  // A pipe or a device is never read: it may never end, or never answer.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    result.error = windows_error_text(ERROR_INVALID_FUNCTION);
    return result;
  }
  // The size is only a first guess (the file may grow meanwhile): the read itself
  // stops one byte past the bound.
  if (LARGE_INTEGER size{}; GetFileSizeEx(h, &size) && static_cast<unsigned long long>(size.QuadPart) > max_size) {
    CloseHandle(h);
    result.outcome = FileRead::Outcome::TooLarge;
    return result;
  }
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      result.error = system_text(GetLastError());
      result.bytes.clear();
      CloseHandle(h);
      return result;
    }
    if (got == 0) break;
    result.bytes.append(buf, got);
    if (result.bytes.size() > max_size) {
      CloseHandle(h);
      result.bytes.clear();
      result.outcome = FileRead::Outcome::TooLarge;
      return result;
    }
  }
  CloseHandle(h);
  result.outcome = FileRead::Outcome::Read;
  return result;
}

namespace {
// Writes all bytes and flushes them to disk; 0 or the system's error code.
DWORD write_and_flush(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data(), chunk, &wrote, nullptr)) return GetLastError();
    bytes.remove_prefix(wrote);
  }
  return FlushFileBuffers(h) ? 0 : GetLastError();
}

Status write_in_place(const fs::path& path, std::string_view bytes) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(system_text(GetLastError()));
  DWORD err = write_and_flush(h, bytes);
  if (err == 0 && !SetEndOfFile(h)) err = GetLastError();
  CloseHandle(h);
  if (err != 0) return fail(system_text(err));
  return {};
}
}  // namespace

namespace {
// 96 random bits in hex: nobody can name the save's new file before it exists.
std::wstring unguessable_name_part() {
  static constexpr wchar_t hex[] = L"0123456789abcdef";
  std::wstring out;
  for (int i = 0; i < 3; ++i) {
    unsigned int r = 0;
    if (rand_s(&r) != 0) r = static_cast<unsigned int>(GetTickCount64() * 2654435761u) ^ GetCurrentThreadId();
    for (int k = 0; k < 8; ++k, r >>= 4) out.push_back(hex[r & 0xF]);
  }
  return out;
}
}  // namespace

Status replace_file(const fs::path& path, std::string_view bytes) {
  // CREATE_NEW: a name that exists, a link planted there included, is never opened.
  fs::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD created = 0;
  for (int attempt = 0; attempt < 8 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = path;
    tmp += L"." + unguessable_name_part() + L".tmp";
    h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    created = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (created != ERROR_FILE_EXISTS && created != ERROR_ALREADY_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) {
    // A folder that refuses new files may still hold a file we may write: write it in
    // place, as a save did before it was atomic.
    if (created == ERROR_ACCESS_DENIED) return write_in_place(path, bytes);
    return fail(system_text(created));
  }
  DWORD err = write_and_flush(h, bytes);
  CloseHandle(h);
  if (err == 0 && !MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
  }
  if (err != 0) {
    DeleteFileW(tmp.c_str());
    return fail(system_text(err));
  }
  return {};
}

void append_to_file(const fs::path& path, std::string_view bytes) noexcept {
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD wrote = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
  CloseHandle(h);
}

}  // namespace talvoro
