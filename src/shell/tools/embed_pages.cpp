// Build step: turns the shell pages into a C++ table. Each page gets CR LF line ends and is
// compressed with Brotli. A page may be joined from parts (the integration script from its
// modules): the parts go, in the order given, into one function scope, and the joined page is
// also written out as a file, byte for byte what the table serves, for the test suites. The
// integration script is written a second time as plain text for the webview's
// document-creation script, and so is any plain text named with "@".
//   talvoro-embed-pages OUT.cpp PAGES_DIR BUILT_DIR spec...
//   spec:  name                  a page from PAGES_DIR/name
//          name=part+part...     a page joined from PAGES_DIR/part..., also written to BUILT_DIR/name
//          @function=file        PAGES_DIR/file as plain text, returned by std::string_view function()
#include <brotli/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // written with its '\n'
    if (text[i] == '\n') out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

bool brotli(const std::string& in, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

void bytes_array(std::ostream& os, const std::string& name, const std::string& bytes) {
  os << "const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) os << "\n   ";
    os << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  os << " 0};\n";
}

std::optional<std::string> read(const std::string& dir, const std::string& name) {
  std::ifstream in(dir + "/" + name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "nao li %s\n", name.c_str());
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(sep, from)) != std::string::npos; from = at + 1)
    out.push_back(text.substr(from, at - from));
  out.push_back(text.substr(from));
  return out;
}

// The parts share one strict-mode function scope, as the single script they came from did.
std::optional<std::string> join(const std::string& dir, const std::string& name,
                                const std::vector<std::string>& parts) {
  std::string list;
  for (const auto& p : parts) list += (list.empty() ? "" : ", ") + p;
  std::string out = "// " + name + ", joined at build time from " + list + ".\n(function () {\n'use strict';\n";
  for (const auto& p : parts) {
    auto text = read(dir, p);
    if (!text) return std::nullopt;
    out += "\n// ---- " + p + "\n\n" + *text;
    if (!out.ends_with('\n')) out += '\n';
  }
  return out + "})();\n";
}

// Written only when changed, so an unchanged page set does not rebuild the program.
bool write_if_changed(const std::filesystem::path& path, const std::string& text) {
  std::ifstream old(path, std::ios::binary);
  if (old && std::string(std::istreambuf_iterator<char>(old), {}) == text) return true;
  old.close();
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "uso: %s OUT.cpp PASTA PASTA_GERADA nome|nome=parte+parte|@funcao=arquivo...\n", argv[0]);
    return 2;
  }
  const std::string pages_dir = argv[2];
  const std::filesystem::path built_dir = argv[3];
  std::ostringstream os;
  os << "// Generated from the pages folder at build time; do not edit.\n"
        "#include \"shell/pages.h\"\n\nnamespace talvoro {\nnamespace {\n";
  std::vector<std::string> rows;
  std::vector<std::pair<std::string, std::string>> texts;  // function, CR LF text
  for (int i = 4; i < argc; ++i) {
    const std::string spec = argv[i];
    const auto eq = spec.find('=');
    std::string name = spec.substr(0, eq);
    std::optional<std::string> source;
    if (name.starts_with('@')) {
      if (eq == std::string::npos || !(source = read(pages_dir, spec.substr(eq + 1)))) return 1;
      texts.emplace_back(name.substr(1), crlf(*source));
      continue;
    }
    if (eq == std::string::npos) {
      source = read(pages_dir, name);
    } else {
      source = join(pages_dir, name, split(spec.substr(eq + 1), '+'));
    }
    if (!source) return 1;
    std::string text = crlf(*source);
    if (eq != std::string::npos && !write_if_changed(built_dir / name, text)) {
      std::fprintf(stderr, "nao gravei %s\n", (built_dir / name).string().c_str());
      return 1;
    }
    std::string packed;
    if (!brotli(text, packed)) {
      std::fprintf(stderr, "brotli falhou em %s\n", name.c_str());
      return 1;
    }
    std::string id = "page" + std::to_string(rows.size());
    bytes_array(os, id, packed);
    rows.push_back("    {\"/" + name + "\", {reinterpret_cast<const char*>(" + id + "), " +
                   std::to_string(packed.size()) + "}, " + std::to_string(text.size()) + "},\n");
    if (name == "inject.js") texts.emplace_back("injected_script", text);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) bytes_array(os, "text" + std::to_string(i), texts[i].second);
  os << "}  // namespace\n\nconst std::vector<PackedPage>& packed_pages() {\n"
        "  static const std::vector<PackedPage> table = {\n";
  for (auto& r : rows) os << r;
  os << "  };\n  return table;\n}\n";
  for (std::size_t i = 0; i < texts.size(); ++i)
    os << "\nstd::string_view " << texts[i].first << "() {\n  return {reinterpret_cast<const char*>(text" << i << "), "
       << texts[i].second.size() << "};\n}\n";
  os << "\n}  // namespace talvoro\n";
  return write_if_changed(argv[1], os.str()) ? 0 : 1;
}
