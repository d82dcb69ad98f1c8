#include "lib/settings.h"

#include <nlohmann/json.hpp>
#include <set>

#include "lib/data_dir.h"
#include "lib/text.h"
#include "os/fs.h"

namespace talvoro {
namespace {

using json = nlohmann::json;

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      append_control_escape(out, c, "\\u00");
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

}  // namespace

std::filesystem::path settings_path() {
  if (auto dir = data_dir()) return *dir / settings_file_name;
  return std::string(settings_file_name);
}

Settings default_settings() { return Settings{std::string(default_server_url), "off", ""}; }

std::string normalize_server_url(std::string_view text) {
  const std::string t = trim_white_space(text);
  if (t.empty()) return std::string(default_server_url);
  if (t.starts_with("https://") || t.starts_with("http://")) return t;
  return "https://" + t;
}

std::string normalize_start_mode(std::string_view text) {
  if (text == "minimizado" || text == "janela") return std::string(text);
  return "off";
}

std::optional<Settings> parse_settings_json(std::string_view text) {
  // The parser would skip a byte-order mark silently; the file form has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;

  // The parser keeps the last of two equal keys; the file form allows only one.
  bool duplicate = false;
  std::set<std::string> seen;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;

  auto field = [&](const char* key) -> const json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const json* url = field("server_url");
  const json* mode = field("start_mode");
  const json* mic = field("audio_device");
  if (!url || !url->is_string() || !mode || !mode->is_string()) return std::nullopt;
  if (mic && !mic->is_string()) return std::nullopt;
  return Settings{url->get<std::string>(), mode->get<std::string>(), mic ? mic->get<std::string>() : std::string()};
}

SettingsRead read_settings() {
  Settings read = default_settings();
  std::string problem;
  try {
    FileRead file = read_data_file(settings_file_name, settings_file_limit);
    switch (file.outcome) {
      case FileRead::Outcome::Read:
        if (auto parsed = parse_settings_json(file.bytes)) {
          read = std::move(*parsed);
        } else {
          problem = "nao e o JSON das configuracoes";
        }
        break;
      case FileRead::Outcome::Missing:
        break;
      case FileRead::Outcome::TooLarge:
        problem = "arquivo maior que 1 MiB";
        break;
      case FileRead::Outcome::Failed:
        problem = std::move(file.error);
        break;
    }
    return {Settings{normalize_server_url(read.server_url), normalize_start_mode(read.start_mode),
                     std::move(read.audio_device)},
            std::move(problem)};
  } catch (const std::exception& e) {
    return {default_settings(), e.what()};
  }
}

Settings load_settings() { return read_settings().settings; }

std::string settings_file_text(const Settings& s) {
  std::string out = "{\n  \"server_url\": ";
  append_json_string(out, s.server_url);
  out += ",\n  \"start_mode\": ";
  append_json_string(out, s.start_mode);
  out += ",\n  \"audio_device\": ";
  append_json_string(out, s.audio_device);
  out += "\n}";
  return out;
}

Status write_settings_file(const Settings& settings) {
  return replace_data_file(settings_file_name, settings_file_text(settings));
}

}  // namespace talvoro
