#pragma once
// The shell's own pages, stored in the executable Brotli-compressed (CR LF line ends)
// and served under talvoro://talvoro/.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
// The shell host, shared with the integration script's SHELL_HOST.
#include "shell/host.h"

namespace talvoro {

struct PackedPage {
  std::string_view key;  // "/index.html"
  std::string_view compressed;
  std::size_t size;  // decompressed
};

// The generated table.
const std::vector<PackedPage>& packed_pages();
// The integration script, uncompressed, byte for byte the page "/inject.js".
std::string_view injected_script();
// pages/device-ids.js as plain text: a function expression that takes the address of its
// origin's key (shell/device_ids.h).
std::string_view device_ids_source();

// The table key that answers a request path: a leading "/" added, one trailing "/"
// dropped, the empty path as "/index.html"; a miss is tried with ".html", then with
// "/index.html", and is finally answered with "/index.html".
std::string page_key_for(std::string_view path);

// "text/html", "text/javascript" or "text/css" by the key's file type; empty for
// anything else.
std::string_view media_type_for(std::string_view key);

struct Page {
  std::string media_type;
  std::string content;
};

// The decompressed page for a key; failure for a key outside the table or a damaged
// entry.
Result<Page> embedded_page(std::string_view key);

}  // namespace talvoro
