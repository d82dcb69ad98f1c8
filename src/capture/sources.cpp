#include "capture/sources.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace talvoro {
namespace {

constexpr std::string_view device_prefix = "\\\\.\\DISPLAY";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

struct Kept {
  nlohmann::json entry;
  std::string title;
  WindowId window;
};

}  // namespace

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 'A' && b <= 'Z') {
      out.push_back(static_cast<char>(b + 32));
    } else if (b == 0xC3 && i + 1 < text.size()) {
      // U+00C0..U+00DE (not U+00D7) lower by 0x20 and stay two bytes long.
      auto c = static_cast<unsigned char>(text[i + 1]);
      if (c >= 0x80 && c <= 0x9E && c != 0x97) c = static_cast<unsigned char>(c + 0x20);
      out.push_back(static_cast<char>(b));
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

std::optional<std::uint64_t> display_number(std::string_view device_name) {
  std::string rest;
  for (std::size_t i = 0; i < device_name.size();) {
    if (device_name.substr(i, device_prefix.size()) == device_prefix) {
      i += device_prefix.size();
    } else {
      rest.push_back(device_name[i++]);
    }
  }
  return parse_decimal_id(rest);
}

SourceList enumerate_sources(Sources& platform) {
  std::vector<Kept> kept;
  auto candidates = platform.candidate_windows();
  const std::uint32_t own_pid = platform.own_process_id();
  if (candidates) {
    for (WindowId window : candidates.value()) {
      if (!platform.is_candidate(window)) continue;
      auto facts = platform.window_facts(window);
      if (!facts) continue;
      // A title or process name that is not text (bytes in no encoding) reads as empty.
      std::string title = is_utf8(facts->title) ? trim_white_space(facts->title) : std::string();
      if (title.empty()) continue;
      if (!is_utf8(facts->process_name)) facts->process_name.clear();
      if (facts->process_id != 0 && facts->process_id == own_pid) continue;
      if (!facts->outer || facts->outer->width < min_window_side || facts->outer->height < min_window_side) {
        continue;
      }
      if (!facts->placed || facts->cloaked) continue;
      const std::string t = lower_text(title);
      const std::string p = lower_text(facts->process_name);
      const bool settings_title = t == "settings" || t == "configuracoes" || t == "configurações";
      const bool host = contains(p, "applicationframehost");
      const bool sys = contains(p, "systemsettings");
      if ((host || sys) && settings_title && facts->minimised) continue;
      if (host && settings_title) continue;
      nlohmann::json entry = nlohmann::json::object();
      if (facts->system_asks) entry["asks"] = true;
      entry["id"] = std::to_string(window);
      entry["process"] = facts->process_name;
      entry["title"] = title;
      kept.push_back(Kept{std::move(entry), std::move(title), window});
    }
  }
  // Kept entries are in enumeration order here; the records keep that order.
  std::vector<std::size_t> order(kept.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return kept[a].title < kept[b].title; });
  if (order.size() > max_listed_windows) order.resize(max_listed_windows);

  SourceList list;
  nlohmann::json windows = nlohmann::json::array();
  for (std::size_t i : order) windows.push_back(kept[i].entry);
  std::vector<bool> listed(kept.size(), false);
  for (std::size_t i : order) listed[i] = true;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (listed[i]) list.records.push_back(SourceRecord{std::to_string(kept[i].window), "window", kept[i].window, {}});
  }

  nlohmann::json monitors = nlohmann::json::array();
  if (auto all = platform.monitors()) {
    for (MonitorFacts& monitor : all.value()) {
      const auto number = display_number(monitor.device_name);
      if (!number) continue;
      std::string name = monitor.friendly_name ? *monitor.friendly_name
                         : monitor.description ? *monitor.description
                                               : "Monitor " + std::to_string(*number);
      nlohmann::json entry = nlohmann::json::object();
      if (monitor.system_asks) entry["asks"] = true;
      entry["id"] = std::to_string(*number);
      entry["name"] = std::move(name);
      monitors.push_back(std::move(entry));
      list.records.push_back(SourceRecord{std::to_string(*number), "monitor", 0, std::move(monitor)});
    }
  }

  nlohmann::json reply = nlohmann::json::object();
  reply["monitors"] = std::move(monitors);
  reply["windows"] = std::move(windows);
  list.reply = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return list;
}

Result<MonitorFacts> find_monitor(Sources& platform, std::uint64_t number) {
  if (number == 0) return fail("The monitor index must be greater than zero.");
  auto all = platform.monitors();
  if (!all) return fail("A Windows API call failed: " + all.error());
  for (MonitorFacts& monitor : all.value()) {
    if (display_number(monitor.device_name) == number) return std::move(monitor);
  }
  return fail("Failed to find the specified monitor.");
}

Result<std::optional<WindowId>> find_candidate_window(Sources& platform, std::uint64_t number) {
  auto candidates = platform.candidate_windows();
  if (!candidates) return fail("A Windows API call failed: " + candidates.error());
  for (WindowId window : candidates.value()) {
    if (window == number) return std::optional<WindowId>(window);
  }
  return std::optional<WindowId>();
}

}  // namespace talvoro
