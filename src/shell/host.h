#pragma once
// The shell host: the scheme and host its own pages are served under, talvoro://talvoro/. It
// belongs to no network server; the engine keeps every other origin from loading it.
#include <array>
#include <cstddef>
#include <string_view>

namespace talvoro {

inline constexpr std::string_view shell_host = "talvoro";
// The scheme carries the host's name.
inline constexpr std::string_view shell_scheme = shell_host;

namespace host_detail {
constexpr std::string_view separator = "://";
constexpr std::array<char, shell_scheme.size() + separator.size() + shell_host.size()> origin_chars() {
  std::array<char, shell_scheme.size() + separator.size() + shell_host.size()> out{};
  std::size_t i = 0;
  for (std::string_view part : {shell_scheme, separator, shell_host})
    for (char c : part) out[i++] = c;
  return out;
}
inline constexpr auto origin = origin_chars();
}  // namespace host_detail

// "talvoro://talvoro"
inline constexpr std::string_view shell_origin{host_detail::origin.data(), host_detail::origin.size()};

// Whether an address's parts name the shell host: that scheme and host, and no port.
constexpr bool is_shell_host(std::string_view scheme, std::string_view host, int port) {
  return scheme == shell_scheme && host == shell_host && port == -1;
}

}  // namespace talvoro
