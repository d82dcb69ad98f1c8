// Build step: turns the shell pages into a C++ table. Each page gets CR LF line ends
// and is compressed with Brotli; the integration script is written a second time as
// plain text for the webview's document-creation script.
//   talvoro-embed-pages OUT.cpp PAGES_DIR name...
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "uso: %s OUT.cpp PASTA nome...\n", argv[0]);
    return 2;
  }
  std::ostringstream os;
  os << "// Generated from the pages folder at build time; do not edit.\n"
        "#include \"shell/pages.h\"\n\nnamespace talvoro {\nnamespace {\n";
  std::vector<std::string> rows;
  std::string inject;
  for (int i = 3; i < argc; ++i) {
    std::string name = argv[i];
    std::ifstream in(std::string(argv[2]) + "/" + name, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "nao li %s\n", name.c_str());
      return 1;
    }
    std::string text = crlf(std::string(std::istreambuf_iterator<char>(in), {}));
    std::string packed;
    if (!brotli(text, packed)) {
      std::fprintf(stderr, "brotli falhou em %s\n", name.c_str());
      return 1;
    }
    std::string id = "page" + std::to_string(i - 3);
    bytes_array(os, id, packed);
    rows.push_back("    {\"/" + name + "\", {reinterpret_cast<const char*>(" + id + "), " +
                   std::to_string(packed.size()) + "}, " + std::to_string(text.size()) + "},\n");
    if (name == "inject.js") inject = text;
  }
  bytes_array(os, "inject_text", inject);
  os << "}  // namespace\n\nconst std::vector<PackedPage>& packed_pages() {\n"
        "  static const std::vector<PackedPage> table = {\n";
  for (auto& r : rows) os << r;
  os << "  };\n  return table;\n}\n\n"
        "std::string_view injected_script() {\n"
        "  return {reinterpret_cast<const char*>(inject_text), "
     << inject.size() << "};\n}\n\n}  // namespace talvoro\n";

  // Written only when changed, so an unchanged page set does not rebuild the program.
  std::string text = os.str();
  std::ifstream old(argv[1], std::ios::binary);
  if (old && std::string(std::istreambuf_iterator<char>(old), {}) == text) return 0;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  return out ? 0 : 1;
}
