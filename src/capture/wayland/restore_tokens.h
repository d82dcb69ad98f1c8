#pragma once
// The kept choices: one portal restore token per kind of source, in their own file
// beside the settings (screencast-restore.json). The portal forgets a token as soon as a
// SelectSources carries it and gives a new one only with a successful Start, so a token
// is taken out of the file when it is sent, and only the Start's new one is kept.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "capture/wayland/portal.h"
#include "lib/result.h"

namespace talvoro::wayland {

class RestoreTokens {
 public:
  explicit RestoreTokens(std::filesystem::path file) : file_(std::move(file)) {}

  // The kind's token, "" when there is none; the file is read afresh on every call, and
  // one that is not ours reads as none (it is replaced at the next write).
  std::string token(SourceType type) const;
  // The kind's token, forgotten in the file: it is about to be sent.
  std::string take(SourceType type);
  // The token a Start gave; an empty one forgets the kind's. A failed write is logged
  // and returned.
  Status keep(SourceType type, const std::string& token);

  const std::filesystem::path& file() const { return file_; }

 private:
  Status write(SourceType type, const std::string& token);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace talvoro::wayland
