#pragma once
// The few file-system facilities the core needs, with one body per platform.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace talvoro {

// Folder of the running executable's image; nullopt when the system cannot tell
// or the path has no parent folder.
std::optional<std::filesystem::path> executable_dir();

// Whole file as bytes; nullopt on any failure.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// A file read whole, unless it holds more than `max_size` bytes: a file anyone may
// have written is never taken into memory without a bound.
struct FileRead {
  enum class Outcome { Read, Missing, TooLarge, Failed };
  Outcome outcome = Outcome::Failed;
  std::string bytes;  // when Read
  std::string error;  // when Failed: the system's text
};
FileRead read_file_up_to(const std::filesystem::path& path, std::size_t max_size);

// Replaces the file's content as one step: a temporary file in the same folder is
// written, flushed to disk and renamed over the target, so a crash or a full disk
// leaves either the old content or the new one. Where the folder refuses the
// temporary file but the file itself may be written, the file is rewritten in place
// instead (a crash then may leave it partly written). A new file gets the
// permissions the user's umask gives; a replaced one keeps its own. Failure carries
// the system's text.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

// Appends bytes at the end of the file in one write, creating it when missing and
// letting other openers read, write and delete it. Every failure is swallowed.
void append_to_file(const std::filesystem::path& path, std::string_view bytes) noexcept;

}  // namespace talvoro
