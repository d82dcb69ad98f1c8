#include "os/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "lib/data_dir.h"
#include "os/posix/fd.h"

namespace talvoro {
namespace fs = std::filesystem;

namespace {
using posix::errno_text;
using posix::unguessable_name_part;
using posix::write_all;

// The text for an opened file that is no regular file, or "" for a regular one.
std::string not_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_text(errno);
  if (S_ISDIR(st.st_mode)) return errno_text(EISDIR);
  if (!S_ISREG(st.st_mode)) return "nao e um arquivo comum";
  return "";
}

// Where a link of the user's own leads, read from the link itself (no second lookup
// by name, so nobody can swap it in between); nullopt for anything but such a link.
std::optional<fs::path> own_link_target(const fs::path& path) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<fs::path> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == ::geteuid()) {
    char buf[4096];
    ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
      fs::path next(std::string(buf, static_cast<std::size_t>(n)));
      out = next.is_absolute() ? next : path.parent_path() / next;
    }
  }
  ::close(fd);
  return out;
}

// The file a save replaces: the path, or the file the user's own links lead to.
fs::path save_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    auto next = own_link_target(path);
    if (!next) break;
    path = std::move(*next);
  }
  return path;
}

// An existing file rewritten where it is; never created, never through a link, never
// waited for (a FIFO put in its place).
Status write_in_place(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  if (std::string why = not_regular(fd); !why.empty()) {
    ::close(fd);
    return fail(why);
  }
  if (::ftruncate(fd, 0) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  if (::close(fd) != 0) return fail(errno_text(errno));
  return {};
}
}  // namespace

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  const std::string text = exe.string();
  // A file whose real name ends in " (deleted)" is told apart by being the running image.
  struct stat running {
  }, named{};
  const bool same = ::stat("/proc/self/exe", &running) == 0 && ::stat(text.c_str(), &named) == 0 &&
                    running.st_dev == named.st_dev && running.st_ino == named.st_ino;
  return fs::path(std::string(live_exe_path(text, same)));
}

std::optional<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

FileRead read_file_up_to(const fs::path& path, std::size_t max_size) {
  FileRead result;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      result.outcome = FileRead::Outcome::Missing;
    } else {
      result.error = errno_text(err);
    }
    return result;
  }
  // A FIFO or a device is never read: it may never end, or never answer.
  if (std::string why = not_regular(fd); !why.empty()) {
    ::close(fd);
    result.error = std::move(why);
    return result;
  }
  // The size is only a first guess (the file may grow meanwhile): the read itself stops
  // one byte past the bound.
  if (struct stat st{}; ::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > max_size) {
    ::close(fd);
    result.outcome = FileRead::Outcome::TooLarge;
    return result;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      result.error = errno_text(err);
      result.bytes.clear();
      return result;
    }
    if (n == 0) break;
    result.bytes.append(buf, static_cast<size_t>(n));
    if (result.bytes.size() > max_size) {
      ::close(fd);
      result.bytes.clear();
      result.outcome = FileRead::Outcome::TooLarge;
      return result;
    }
  }
  ::close(fd);
  result.outcome = FileRead::Outcome::Read;
  return result;
}

Status replace_file(const fs::path& target, std::string_view bytes) {
  const fs::path path = save_target(target);
  // A replaced file keeps its permissions, less writes by others; a new one is the user's alone.
  std::optional<mode_t> old_mode;
  if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) old_mode = st.st_mode & 0755;

  // O_EXCL: a name that exists, a link planted there included, is never opened.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = path;
    tmp += "." + unguessable_name_part() + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    // A folder that refuses new files may still hold a file we may write: write it in
    // place, as a save did before it was atomic. Other failures (a full disk) keep
    // the old file whole.
    if ((errno == EACCES || errno == EPERM) && old_mode) return write_in_place(path, bytes);
    return fail(errno_text(errno));
  }
  if (old_mode) ::fchmod(fd, *old_mode);
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  // Make the rename itself durable; a failure here leaves a whole file either way.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void append_to_file(const fs::path& path, std::string_view bytes) noexcept {
  constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ELOOP) {
    // A link: followed when it is the user's own in a folder nobody else may change, as
    // a dotfiles manager makes them.
    struct stat folder {};
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (own_link_target(path) && ::stat(dir.c_str(), &folder) == 0 &&
        belongs_to_alone({folder.st_uid, folder.st_mode & 07777u}, ::geteuid())) {
      fd = ::open(path.c_str(), flags, 0600);
    }
  }
  if (fd < 0) return;
  if (struct stat st{}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

}  // namespace talvoro
