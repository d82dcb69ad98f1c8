#pragma once
// Where the program keeps its files (settings, diagnostic log): beside the executable
// when that folder and any talvoro.json in it are the user's alone, as in a build tree
// or a folder the user unpacked; otherwise the user's own folder ($XDG_CONFIG_HOME/talvoro,
// else ~/.config/talvoro); with neither, nowhere: nothing is stored. A folder others may
// write could hand the program another room address, or a link that makes a save
// overwrite one of the user's files; so could any folder above it that others may write,
// by moving the whole folder away and putting their own in its place.
//
// The folder is found once, walking from the root one folder at a time, and then held
// open: its files are opened, made and renamed relative to the held folder, never by
// path again, so a folder moved or swapped later changes nothing.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "os/fs.h"

namespace talvoro {

// The rule, apart from the system: the executable's folder when it may keep the files,
// otherwise the per-user folder; nullopt when neither may be used.
std::optional<std::filesystem::path> choose_data_dir(const std::optional<std::filesystem::path>& exe_dir,
                                                     bool exe_dir_usable,
                                                     const std::optional<std::filesystem::path>& user_dir);

// Owner and mode bits of a file-system entry, as the system reports them.
struct EntryFacts {
  unsigned owner = 0;
  unsigned mode = 0;  // permission bits only (with the sticky bit)
};

// True when the entry belongs to `user` and takes no writes from group or others.
bool belongs_to_alone(const EntryFacts& entry, unsigned user);

// True when a folder may lie on the way to the data folder: it is root's or the user's,
// and takes no writes from group or others unless it is sticky (as /tmp), where nobody
// may move or replace another's entries.
bool may_lie_above(const EntryFacts& folder, unsigned user);

// The running executable's path as /proc/self/exe names it, less the " (deleted)" the
// kernel appends once the file was replaced (a package upgrade) or removed while it
// runs. `same_file_as_running` tells whether the text, taken as a path, is the running
// image itself, for a file whose real name ends so.
std::string_view live_exe_path(std::string_view proc_exe_text, bool same_file_as_running);

// Growth bound of an appended file: once a write would take it past `cap` bytes, it is
// first renamed to its name followed by ".1" (replacing the older one). 0: unbounded.
struct AppendCap {
  std::size_t cap = 0;
};

// A folder held open, with its files named without a folder. A link in it is followed
// only when it is the user's own and leads into a folder of the user's alone, reached
// by the same walk; a link of anyone else is never followed. Files are opened without
// waiting (a FIFO is never waited for) and used only when they are regular files of the
// user's; read ones must also take no writes from group or others.
class DataFolder {
 public:
  // The folder at the absolute `path` when it is the user's alone and every folder above
  // it may lie above it (may_lie_above); with `create`, missing folders are made, for the
  // user alone. nullopt otherwise.
  static std::optional<DataFolder> open(const std::filesystem::path& path, bool create);

  // The whole file unless it holds more than `max_size` bytes.
  FileRead read(std::string_view name, std::size_t max_size) const;
  // Replaces the content as one step, as replace_file does; a new file is the user's
  // alone, a replaced one keeps its permissions less any write by group or others.
  Status replace(std::string_view name, std::string_view bytes) const;
  // Makes the file with `bytes` as one step, only when no entry of that name exists
  // (another process's file made first is kept): fails otherwise.
  Status create(std::string_view name, std::string_view bytes) const;
  // Appends in one write, making the file for the user alone when missing. Every
  // failure is swallowed.
  void append(std::string_view name, std::string_view bytes, AppendCap cap = {}) const noexcept;

  // True when the folder can keep `name`: it is missing and the folder takes new files,
  // or it is a regular file of the user's alone that the user may write (in place, where
  // the folder refuses new files).
  bool may_hold(std::string_view name) const;

  // The path the folder had when it was opened; for messages only.
  const std::filesystem::path& path() const { return path_; }

  struct Held;  // the system's handle, open for as long as a copy lives

 private:
  DataFolder(std::shared_ptr<const Held> held, std::filesystem::path path)
      : held_(std::move(held)), path_(std::move(path)) {}
  std::shared_ptr<const Held> held_;
  std::filesystem::path path_;
};

// The process's data folder, decided once per process, so a folder that turns read-only
// later does not move the files halfway through a run. The per-user folder is created
// when it is chosen. nullptr when there is none: then nothing is stored.
const DataFolder* data_folder();

// data_folder()'s path, for messages; nullopt when there is none.
std::optional<std::filesystem::path> data_dir();

// A file in the process's data folder, for every module that keeps one there (settings,
// log, device ids, restore tokens). With no data folder a read finds no file and a
// write fails with no_data_folder_text.
FileRead read_data_file(std::string_view name, std::size_t max_size);
Status replace_data_file(std::string_view name, std::string_view bytes);
Status create_data_file(std::string_view name, std::string_view bytes);
void append_data_file(std::string_view name, std::string_view bytes, AppendCap cap = {}) noexcept;

inline constexpr std::string_view no_data_folder_text = "nenhuma pasta do usuario para guardar arquivos";

}  // namespace talvoro
