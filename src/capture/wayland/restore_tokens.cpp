#include "capture/wayland/restore_tokens.h"

#include <nlohmann/json.hpp>

#include "lib/text.h"
#include "os/fs.h"
#include "server/log.h"

namespace talvoro::wayland {
namespace {

constexpr std::size_t max_token_file = 64 * 1024;
constexpr std::size_t max_token = 4096;

const char* kind_key(SourceType type) { return type == source_window ? "window" : "monitor"; }

nlohmann::json read_tokens(const std::filesystem::path& file) {
  FileRead read = read_file_up_to(file, max_token_file);
  if (read.outcome != FileRead::Outcome::Read) return nlohmann::json::object();
  nlohmann::json doc = nlohmann::json::parse(read.bytes, nullptr, false);
  if (!doc.is_object()) return nlohmann::json::object();
  return doc;
}

std::string token_in(const nlohmann::json& doc, SourceType type) {
  const auto at = doc.find(kind_key(type));
  if (at == doc.end() || !at->is_string()) return {};
  std::string token = at->get<std::string>();
  if (token.size() > max_token || !is_utf8(token)) return {};
  return token;
}

}  // namespace

std::string RestoreTokens::token(SourceType type) const {
  std::lock_guard lock(mutex_);
  return token_in(read_tokens(file_), type);
}

std::string RestoreTokens::take(SourceType type) {
  std::lock_guard lock(mutex_);
  std::string token = token_in(read_tokens(file_), type);
  if (!token.empty()) (void)write(type, {});
  return token;
}

Status RestoreTokens::keep(SourceType type, const std::string& token) {
  std::lock_guard lock(mutex_);
  return write(type, token);
}

Status RestoreTokens::write(SourceType type, const std::string& token) {
  nlohmann::json doc = read_tokens(file_);
  if (token.empty()) {
    doc.erase(kind_key(type));
  } else {
    doc[kind_key(type)] = token;
  }
  Status written = replace_file(file_, doc.dump(2) + "\n");
  if (!written) log_line("tela: a escolha guardada nao foi gravada: " + written.error());
  return written;
}

}  // namespace talvoro::wayland
