#include "lib/autostart.h"

namespace talvoro {
namespace {

bool starts_with_system(std::string_view mode) { return mode == "janela" || mode == "minimizado"; }

// One argument of an Exec key: inside double quotes, '"', '`', '$' and '\' take a
// backslash; '%' is doubled so it is not read as a field code.
std::string exec_quoted(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A desktop-entry string value: backslashes and line breaks written as escapes.
std::string entry_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> autostart_command(std::string_view exe_path, std::string_view start_mode) {
  if (!starts_with_system(start_mode)) return std::nullopt;
  std::string out = "\"";
  out.append(exe_path);
  out.push_back('"');
  if (start_mode == "minimizado") out += " --minimizado";
  return out;
}

std::optional<std::string> autostart_desktop_entry(std::string_view exe_path, std::string_view start_mode) {
  if (!starts_with_system(start_mode)) return std::nullopt;
  std::string exec = exec_quoted(exe_path);
  if (start_mode == "minimizado") exec += " --minimizado";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Talvoro\n"
         "Comment=Talvoro em janela\n"
         "Exec=" +
         entry_value(exec) +
         "\n"
         "Icon=talvoro\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace talvoro
