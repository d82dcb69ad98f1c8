#include "lib/data_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <vector>

#include "os/fs.h"
#include "os/posix/fd.h"

namespace talvoro {
namespace fs = std::filesystem;
using posix::errno_text;
using posix::Fd;

struct DataFolder::Held {
  Fd fd;  // O_PATH: it only names the folder
};

namespace {

constexpr int max_links = 40;

EntryFacts facts_of(const struct stat& st) { return {st.st_uid, st.st_mode & 07777u}; }

Fd open_root() { return Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

Fd dup_fd(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// The text of the link `fd` names (opened with O_PATH | O_NOFOLLOW).
std::optional<std::string> link_text(int fd) {
  char buf[4096];
  ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

bool may_pass(int fd, uid_t me) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && may_lie_above(facts_of(st), me);
}

// Opens a folder one entry at a time, from the root for an absolute path, else from
// `start`, each entry relative to the one before and never through a link by name: a
// link on the way is read and followed when it is root's or the user's (one of anyone
// else's could only stand in a sticky folder). Every folder passed must be one that may
// lie above the data folder, the last one the user's alone. With `create`, a missing
// folder is made for the user alone.
Fd walk(const fs::path& path, int start, bool create) {
  const uid_t me = ::geteuid();
  std::deque<std::string> todo;
  auto put_first = [&](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p.relative_path()) {
      std::string s = part.string();
      if (!s.empty() && s != ".") parts.push_back(std::move(s));
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  Fd cur = path.is_absolute() ? open_root() : dup_fd(start);
  if (!cur || !may_pass(cur.get(), me)) return {};
  put_first(path);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    Fd next(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && create && name != "..") {
      if (::mkdirat(cur.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return {};
      next = Fd(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) return {};
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) {
      if (++links > max_links || (st.st_uid != 0 && st.st_uid != me)) return {};
      auto target = link_text(next.get());
      if (!target) return {};
      const fs::path to(*target);
      if (to.is_absolute()) {
        cur = open_root();
        if (!cur || !may_pass(cur.get(), me)) return {};
      }
      put_first(to);
      continue;
    }
    if (!S_ISDIR(st.st_mode) || !may_lie_above(facts_of(st), me)) return {};
    cur = std::move(next);
  }
  struct stat st {};
  if (::fstat(cur.get(), &st) != 0 || !belongs_to_alone(facts_of(st), me)) return {};
  return cur;
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// An entry of a folder: the folder held, and the name in it.
struct Place {
  Fd dir;
  std::string name;
};

// Where `name` in `folder` leads: a link of the user's own is followed into a folder of
// the user's alone (reached by walk), as a dotfiles manager makes them. nullopt for a
// link of anyone else (`foreign` then says so) or one that leads anywhere else. The
// entry reached may be missing.
std::optional<Place> resolve(int folder, std::string_view name, bool& foreign) {
  foreign = false;
  if (!plain_name(name)) return std::nullopt;
  const uid_t me = ::geteuid();
  Place at{dup_fd(folder), std::string(name)};
  if (!at.dir) return std::nullopt;
  for (int links = 0; links <= max_links; ++links) {
    struct stat st {};
    if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return at;
    if (st.st_uid != me) {
      foreign = true;
      return std::nullopt;
    }
    Fd link(::openat(at.dir.get(), at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    auto target = link ? link_text(link.get()) : std::nullopt;
    if (!target) return std::nullopt;
    const fs::path to(*target);
    std::string last = to.filename().string();
    if (!plain_name(last)) return std::nullopt;
    if (to.has_parent_path()) {
      at.dir = walk(to.parent_path(), at.dir.get(), false);
      if (!at.dir) return std::nullopt;
    }
    at.name = std::move(last);
  }
  return std::nullopt;
}

constexpr int open_flags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// The text for a file that is not the user's own regular file, or "" when it is.
std::string unusable(const struct stat& st, bool others_may_write_it) {
  if (S_ISDIR(st.st_mode)) return errno_text(EISDIR);
  if (!S_ISREG(st.st_mode)) return "nao e um arquivo comum";
  if (st.st_uid != ::geteuid() || (!others_may_write_it && (st.st_mode & 022) != 0))
    return "arquivo de outro usuario, ou que outros podem alterar";
  return "";
}

// Flushes the folder's entry list, so a rename lasts; a failure leaves a whole file either way.
void sync_folder(int dir) {
  if (Fd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd) ::fsync(fd.get());
}

// An existing file rewritten where it is: never made, never through a link, never waited for.
Status write_in_place(int dir, const std::string& name, std::string_view bytes) {
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | open_flags));
  if (!fd) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (auto why = unusable(st, true); !why.empty()) return fail(why);
  if (::ftruncate(fd.get(), 0) != 0 || !posix::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0)
    return fail(errno_text(errno));
  if (::close(fd.release()) != 0) return fail(errno_text(errno));
  return {};
}

// A new file of an unguessable name beside `name`, made with O_EXCL (a name that exists,
// a planted link included, is never opened), holding `bytes` on disk; its name, or the
// system's error number.
struct NewFile {
  std::string name;
  int error = 0;
};
NewFile write_new_file(int dir, std::string_view name, std::string_view bytes, std::optional<mode_t> mode) {
  NewFile out;
  Fd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    out.name = std::string(name) + "." + posix::unguessable_name_part() + ".tmp";
    fd = Fd(::openat(dir, out.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    out.error = errno;
    return out;
  }
  if (mode) ::fchmod(fd.get(), *mode);
  if (!posix::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    out.error = errno;
    ::unlinkat(dir, out.name.c_str(), 0);
  }
  return out;
}

std::optional<fs::path> user_config_dir() {
  // $XDG_CONFIG_HOME/talvoro, or ~/.config/talvoro; a relative XDG_CONFIG_HOME is
  // ignored, as the XDG base directory rules say.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / "talvoro";
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || home[0] != '/') return std::nullopt;
  return fs::path(home) / ".config" / "talvoro";
}

// An installed copy, <prefix>/bin/talvoro with <prefix>/share/applications/talvoro.desktop,
// keeps nothing beside itself even when its folder would take writes (as for root).
bool installed_copy(const fs::path& exe_dir) {
  std::error_code ec;
  return exe_dir.filename() == "bin" &&
         fs::exists(exe_dir.parent_path() / "share" / "applications" / "talvoro.desktop", ec);
}

std::optional<DataFolder> find_data_folder() {
  auto exe = executable_dir();
  std::optional<DataFolder> beside;
  if (exe && !installed_copy(*exe)) beside = DataFolder::open(*exe, false);
  // Nobody else may have planted settings, or a link, beside the executable.
  if (beside && !beside->may_hold("talvoro.json")) beside.reset();
  auto chosen = choose_data_dir(exe, beside.has_value(), beside ? std::nullopt : user_config_dir());
  if (!chosen) return std::nullopt;
  if (beside) return beside;
  return DataFolder::open(*chosen, true);
}

}  // namespace

std::optional<DataFolder> DataFolder::open(const fs::path& path, bool create) {
  if (!path.is_absolute()) return std::nullopt;
  Fd fd = walk(path, -1, create);
  if (!fd) return std::nullopt;
  auto held = std::make_shared<Held>();
  held->fd = std::move(fd);
  return DataFolder(std::move(held), path);
}

bool DataFolder::may_hold(std::string_view name) const {
  bool foreign = false;
  auto at = resolve(held_->fd.get(), name, foreign);
  if (!at) return false;
  struct stat st {};
  // A folder that refuses new files still keeps a file the user may write (in place).
  const bool takes_new = ::faccessat(at->dir.get(), ".", W_OK, 0) == 0;
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT && takes_new;
  return S_ISREG(st.st_mode) && belongs_to_alone(facts_of(st), ::geteuid()) &&
         (takes_new || ::faccessat(at->dir.get(), at->name.c_str(), W_OK, 0) == 0);
}

FileRead DataFolder::read(std::string_view name, std::size_t max_size) const {
  FileRead result;
  if (!plain_name(name)) {
    result.error = errno_text(EINVAL);
    return result;
  }
  bool foreign = false;
  auto at = resolve(held_->fd.get(), name, foreign);
  if (!at) {
    result.error = foreign ? "link de outro usuario" : "link para fora das pastas do usuario";
    return result;
  }
  Fd fd(::openat(at->dir.get(), at->name.c_str(), O_RDONLY | open_flags));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) {
      result.outcome = FileRead::Outcome::Missing;
    } else {
      result.error = errno_text(err);
    }
    return result;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    result.error = errno_text(errno);
    return result;
  }
  if (result.error = unusable(st, false); !result.error.empty()) return result;
  // The size is only a first guess (the file may grow meanwhile): the read itself stops
  // one byte past the bound.
  if (static_cast<std::uintmax_t>(st.st_size) > max_size) {
    result.outcome = FileRead::Outcome::TooLarge;
    return result;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno_text(errno);
      result.bytes.clear();
      return result;
    }
    if (n == 0) break;
    result.bytes.append(buf, static_cast<size_t>(n));
    if (result.bytes.size() > max_size) {
      result.bytes.clear();
      result.outcome = FileRead::Outcome::TooLarge;
      return result;
    }
  }
  result.outcome = FileRead::Outcome::Read;
  return result;
}

Status DataFolder::replace(std::string_view name, std::string_view bytes) const {
  if (!plain_name(name)) return fail(errno_text(EINVAL));
  bool foreign = false;
  auto at = resolve(held_->fd.get(), name, foreign);
  // The user's own link is kept and the file it leads to replaced; one of anyone else
  // is replaced itself.
  if (!at && foreign) at = Place{dup_fd(held_->fd.get()), std::string(name)};
  if (!at || !at->dir) return fail("link para fora das pastas do usuario");
  const int dir = at->dir.get();

  std::optional<mode_t> old_mode;
  if (struct stat st{}; ::fstatat(dir, at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                        st.st_uid == ::geteuid())
    old_mode = st.st_mode & 0755;

  NewFile made = write_new_file(dir, at->name, bytes, old_mode);
  if (made.error == EACCES || made.error == EPERM) {
    // A folder that refuses new files may still hold a file we may write: write it in
    // place, as a save did before it was atomic.
    if (old_mode) return write_in_place(dir, at->name, bytes);
  }
  if (made.error != 0) return fail(errno_text(made.error));
  if (::renameat(dir, made.name.c_str(), dir, at->name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, made.name.c_str(), 0);
    return fail(errno_text(err));
  }
  sync_folder(dir);
  return {};
}

Status DataFolder::create(std::string_view name, std::string_view bytes) const {
  if (!plain_name(name)) return fail(errno_text(EINVAL));
  const int dir = held_->fd.get();
  NewFile made = write_new_file(dir, name, bytes, std::nullopt);
  if (made.error != 0) return fail(errno_text(made.error));
  const std::string target(name);
  int err = 0;
  if (::renameat2(dir, made.name.c_str(), dir, target.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    // A file system without RENAME_NOREPLACE: a hard link fails the same way on an existing name.
    if (err == EINVAL || err == ENOSYS) err = ::linkat(dir, made.name.c_str(), dir, target.c_str(), 0) == 0 ? 0 : errno;
    ::unlinkat(dir, made.name.c_str(), 0);
  }
  if (err != 0) return fail(errno_text(err));
  sync_folder(dir);
  return {};
}

void DataFolder::append(std::string_view name, std::string_view bytes, AppendCap cap) const noexcept {
  try {
    bool foreign = false;
    auto at = resolve(held_->fd.get(), name, foreign);
    if (!at) return;  // a link of anyone else loses the bytes
    const int dir = at->dir.get();
    auto open_file = [&](off_t& size) {
      Fd fd(::openat(dir, at->name.c_str(), O_WRONLY | O_APPEND | O_CREAT | open_flags, 0600));
      struct stat st {};
      if (!fd || ::fstat(fd.get(), &st) != 0 || !unusable(st, true).empty()) return Fd();
      // A file left readable by others (by an older version, or a copy) is the user's alone again.
      if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), st.st_mode & 0700);
      size = st.st_size;
      return fd;
    };
    off_t size = 0;
    Fd fd = open_file(size);
    if (!fd) return;
    if (cap.cap > 0 && size > 0 && static_cast<std::uintmax_t>(size) + bytes.size() > cap.cap) {
      // Where the file cannot turn over, the bytes are lost rather than the cap.
      const std::string older = at->name + ".1";
      if (::renameat(dir, at->name.c_str(), dir, older.c_str()) != 0) return;
      fd = open_file(size);
      if (!fd) return;
    }
    (void)!::write(fd.get(), bytes.data(), bytes.size());
  } catch (...) {
    // Out of memory: the bytes are lost, the caller goes on.
  }
}

const DataFolder* data_folder() {
  static const std::optional<DataFolder> folder = []() -> std::optional<DataFolder> {
    try {
      return find_data_folder();
    } catch (...) {
      return std::nullopt;
    }
  }();
  return folder ? &*folder : nullptr;
}

}  // namespace talvoro
