#include "os/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace talvoro {
namespace fs = std::filesystem;

namespace {
std::string errno_text(int err) { return std::string(std::strerror(err)) + " (erro " + std::to_string(err) + ")"; }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Status write_in_place(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  if (::close(fd) != 0) return fail(errno_text(errno));
  return {};
}
}  // namespace

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      result.outcome = FileRead::Outcome::Missing;
    } else {
      result.error = errno_text(err);
    }
    return result;
  }
  // The size is only a first guess (the file may grow meanwhile, or be no regular file):
  // the read itself stops one byte past the bound.
  if (struct stat st{};
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > max_size) {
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
  static std::atomic<unsigned> counter{0};
  // A settings file that is a link stays a link: the file it points to is replaced.
  std::error_code ec;
  fs::path path = fs::is_symlink(target, ec) ? fs::weakly_canonical(target, ec) : target;
  if (ec) path = target;
  // A replaced file keeps its permissions; a new one gets what the umask leaves of 0666.
  std::optional<mode_t> old_mode;
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0) old_mode = st.st_mode & 07777;

  fs::path tmp = path;
  tmp += "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, old_mode.value_or(0666));
  if (fd < 0) {
    // A folder that refuses new files may still hold a file we may write: write it in
    // place, as a save did before it was atomic. Other failures (a full disk) keep
    // the old file whole.
    if (errno == EACCES || errno == EPERM) return write_in_place(path, bytes);
    return fail(errno_text(errno));
  }
  if (old_mode) ::fchmod(fd, *old_mode);  // the umask may have narrowed it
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
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

}  // namespace talvoro
