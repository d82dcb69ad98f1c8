#include "shell/device_ids.h"

#include "lib/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <share.h>
#else
#include <unistd.h>
#endif

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <system_error>

#include "lib/settings.h"
#include "os/fs.h"
#include "shell/pages.h"

namespace talvoro {
namespace {

constexpr std::size_t secret_digits = 32;

bool well_formed(std::string_view text) {
  if (text.size() != secret_digits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string new_secret() {
  std::random_device source;  // the system's random source (getrandom, RtlGenRandom)
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < secret_digits / 8; ++i) {
    auto word = static_cast<std::uint32_t>(source());
    for (int n = 0; n < 8; ++n, word >>= 4) out.push_back(hex[word & 0xF]);
  }
  return out;
}

// Only a file this call creates is written: an existing name, a link among them, is left alone.
bool create_exclusively(const std::filesystem::path& path, std::string_view bytes) {
#ifdef _WIN32
  int fd = -1;
  if (_wsopen_s(&fd, path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
    return false;
  const bool ok = _write(fd, bytes.data(), static_cast<unsigned>(bytes.size())) == static_cast<int>(bytes.size());
  return (_close(fd) == 0) && ok;
#else
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  return (::close(fd) == 0) && ok;
#endif
}

std::optional<std::string> secret_in(const FileRead& file) {
  if (file.outcome != FileRead::Outcome::Read) return std::nullopt;
  std::string_view text = file.bytes;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!well_formed(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> read_secret(const std::filesystem::path& path, bool& missing) {
  FileRead file = read_file_up_to(path, 256);
  missing = file.outcome == FileRead::Outcome::Missing;
  return secret_in(file);
}

}  // namespace

std::string device_ids_secret(const std::filesystem::path& dir) {
  const auto path = dir / device_ids_key_name;
  bool missing = false;
  if (auto kept = read_secret(path, missing)) return *kept;
  std::error_code ec;
  // A damaged file (cut short by a crash, edited by hand) names nothing worth keeping.
  if (!missing && std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)))
    std::filesystem::remove(path, ec);
  std::string secret = new_secret();
  if (create_exclusively(path, secret + "\n")) return secret;
  // Another start may have made it meanwhile.
  if (auto kept = read_secret(path, missing)) return *kept;
  return secret;
}

std::string device_ids_origin(std::string_view scheme, std::string_view host, int port) {
  if (scheme.empty() || host.empty()) return {};
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  std::string out = lower(scheme) + "://";
  const bool ipv6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  out += ipv6 ? "[" + lower(host) + "]" : lower(host);
  const bool own_port = (out.starts_with("http://") && port == 80) || (out.starts_with("https://") && port == 443);
  if (port >= 0 && !own_port) out += ":" + std::to_string(port);
  return out;
}

std::string device_ids_origin_key(std::string_view secret, std::string_view origin) {
  QMessageAuthenticationCode mac(QCryptographicHash::Sha256,
                                 QByteArray(secret.data(), static_cast<qsizetype>(secret.size())));
  // Named, so this key never equals one the same secret might key elsewhere.
  mac.addData("talvoro device ids\n");
  mac.addData(QByteArray(origin.data(), static_cast<qsizetype>(origin.size())));
  return mac.result().left(static_cast<qsizetype>(secret_digits / 2)).toHex().toStdString();
}

std::string device_ids_script() {
  std::string script(device_ids_source());
  // The file ends in a function expression; a call with the key's address runs it.
  while (!script.empty() && (script.back() == '\n' || script.back() == '\r' || script.back() == ' ')) script.pop_back();
  script += "('";
  script += device_ids_key_url;
  script += "');\r\n";
  return script;
}

const std::string& installed_device_ids_secret() {
  // Kept in the data folder, opened through it as every file there; with no data folder the
  // ids hold for this run only.
  static const std::string secret = [] {
    const FileRead file = read_data_file(device_ids_key_name, 256);
    if (auto kept = secret_in(file)) return *kept;
    std::string fresh = new_secret();
    // A damaged file (cut short by a crash, edited by hand) names nothing worth keeping.
    const Status made = file.outcome == FileRead::Outcome::Missing
                            ? create_data_file(device_ids_key_name, fresh + "\n")
                            : replace_data_file(device_ids_key_name, fresh + "\n");
    if (made) return fresh;
    // Another start may have made it meanwhile.
    if (auto kept = secret_in(read_data_file(device_ids_key_name, 256))) return *kept;
    return fresh;
  }();
  return secret;
}

}  // namespace talvoro
