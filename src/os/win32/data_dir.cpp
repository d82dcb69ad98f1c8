#include "lib/data_dir.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "os/fs.h"
#include "os/win32/error_text.h"

namespace talvoro {
namespace fs = std::filesystem;

// The folder opened without delete sharing: while the program runs nobody can rename or
// remove it, so its path keeps naming the folder that was chosen.
struct DataFolder::Held {
  HANDLE handle = INVALID_HANDLE_VALUE;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

namespace {

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

// A file opened for appending: shared with other openers, never a device or a pipe.
HANDLE open_for_append(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

}  // namespace

std::optional<DataFolder> DataFolder::open(const fs::path& path, bool create) {
  if (!path.is_absolute()) return std::nullopt;
  if (create) CreateDirectoryW(path.c_str(), nullptr);  // an existing folder is fine
  auto held = std::make_shared<Held>();
  held->handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (held->handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(held->handle, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  return DataFolder(std::move(held), path);
}

bool DataFolder::may_hold(std::string_view name) const {
  if (!plain_name(name)) return false;
  const DWORD attributes = GetFileAttributesW((path_ / fs::path(name)).c_str());
  return attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

FileRead DataFolder::read(std::string_view name, std::size_t max_size) const {
  if (!plain_name(name)) {
    FileRead refused;
    refused.error = windows_error_text(ERROR_INVALID_NAME);
    return refused;
  }
  return read_file_up_to(path_ / fs::path(name), max_size);
}

Status DataFolder::replace(std::string_view name, std::string_view bytes) const {
  if (!plain_name(name)) return fail(windows_error_text(ERROR_INVALID_NAME));
  return replace_file(path_ / fs::path(name), bytes);
}

Status DataFolder::create(std::string_view name, std::string_view bytes) const {
  if (!plain_name(name)) return fail(windows_error_text(ERROR_INVALID_NAME));
  const fs::path target = path_ / fs::path(name);
  fs::path made = target;
  made += L".new";
  // Written whole under another name, then moved in only where no file of that name is.
  if (Status written = replace_file(made, bytes); !written) return written;
  if (!MoveFileExW(made.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(made.c_str());
    return fail(windows_error_text(err));
  }
  return {};
}

void DataFolder::append(std::string_view name, std::string_view bytes, AppendCap cap) const noexcept {
  try {
    if (!plain_name(name)) return;
    const fs::path path = path_ / fs::path(name);
    HANDLE h = open_for_append(path);
    if (h == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size{};
    if (cap.cap > 0 && GetFileSizeEx(h, &size) && size.QuadPart > 0 &&
        static_cast<unsigned long long>(size.QuadPart) + bytes.size() > cap.cap) {
      CloseHandle(h);
      fs::path older = path;
      older += L".1";
      if (!MoveFileExW(path.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
      h = open_for_append(path);
      if (h == INVALID_HANDLE_VALUE) return;
    }
    DWORD wrote = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
    CloseHandle(h);
  } catch (...) {
    // Out of memory: the bytes are lost, the caller goes on.
  }
}

// The Windows program keeps its files beside the executable, installed or not.
const DataFolder* data_folder() {
  static const std::optional<DataFolder> folder = []() -> std::optional<DataFolder> {
    try {
      auto exe = executable_dir();
      return exe ? DataFolder::open(*exe, false) : std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
  }();
  return folder ? &*folder : nullptr;
}

}  // namespace talvoro
