#include "shell/pages.h"

#include <brotli/decode.h>

namespace talvoro {
namespace {

const PackedPage* find_page(std::string_view key) {
  for (const auto& p : packed_pages())
    if (p.key == key) return &p;
  return nullptr;
}

}  // namespace

std::string page_key_for(std::string_view path) {
  std::string key(path);
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  if (key.size() > 1 && key.ends_with('/')) key.pop_back();
  if (key == "/") return "/index.html";
  if (find_page(key)) return key;
  if (find_page(key + ".html")) return key + ".html";
  if (find_page(key + "/index.html")) return key + "/index.html";
  return "/index.html";
}

std::string_view media_type_for(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  return {};
}

Result<Page> embedded_page(std::string_view key) {
  const PackedPage* p = find_page(key);
  if (!p) return fail("não achei a página embutida " + std::string(key));
  Page page{std::string(media_type_for(key)), std::string(p->size, '\0')};
  std::size_t size = p->size;
  auto rc = BrotliDecoderDecompress(p->compressed.size(), reinterpret_cast<const uint8_t*>(p->compressed.data()), &size,
                                    reinterpret_cast<uint8_t*>(page.content.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != p->size)
    return fail("página embutida danificada: " + std::string(key));
  return page;
}

}  // namespace talvoro
