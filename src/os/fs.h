#pragma once
// The few file-system facilities the core needs, with one body per platform.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace talvoro {

// Path of the running executable's image, as it is named now (Linux: without the
// " (deleted)" of an image replaced by an upgrade); nullopt when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

// Folder of the running executable's image; nullopt when the system cannot tell
// or the path has no parent folder.
std::optional<std::filesystem::path> executable_dir();

// Whole file as bytes; nullopt on any failure.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// A file read whole, unless it holds more than `max_size` bytes: a file anyone may
// have written is never taken into memory without a bound. It is opened without
// waiting, and anything but a regular file (a FIFO, a device) is a failure.
// A file in the data folder is read with read_data_file (lib/data_dir.h).
struct FileRead {
  enum class Outcome { Read, Missing, TooLarge, Failed };
  Outcome outcome = Outcome::Failed;
  std::string bytes;  // when Read
  std::string error;  // when Failed: the system's text
};
FileRead read_file_up_to(const std::filesystem::path& path, std::size_t max_size);

// Replaces the file's content as one step: a new file of an unguessable name is
// created (never opened if it exists) in the same folder, written, flushed to disk and
// renamed over the target, so a crash or a full disk leaves either the old content or
// the new one. A target that is a link of the user's own is kept: the file it names is
// replaced; a link of anyone else is replaced itself. Where the folder refuses the new
// file but the target exists and may be written, it is rewritten in place instead (a
// crash then may leave it partly written; what stands there then, if not a regular
// file, is refused, never waited for). A new file is readable and writable by the user
// alone; a replaced one keeps its permissions, less writes by group or others. Failure
// carries the system's text.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

// Appends bytes at the end of the file in one write, creating it for the user alone
// when missing and letting other openers read, write and delete it; anything but a
// regular file of the user's takes nothing. A link in place of the file is
// followed only when it and its folder are the user's alone (see lib/data_dir.h): one
// planted by someone else loses the bytes. Every failure is swallowed.
void append_to_file(const std::filesystem::path& path, std::string_view bytes) noexcept;

}  // namespace talvoro
