#include "capture/pulse/sound_chains.h"

#include <algorithm>

namespace talvoro::pulse {

bool is_relay(const SoundGraph& graph, const InputNode& input) {
  // A client's streams name the protocol module as their owner: only a stream without
  // a client is the module's own.
  const bool module_own = input.client == no_index && input.owner_module != no_index;
  if (module_own) {
    const bool filter_sink = std::any_of(graph.sinks.begin(), graph.sinks.end(), [&](const SinkNode& s) {
      return s.owner_module == input.owner_module && s.index != input.sink;
    });
    if (filter_sink) return true;
  }
  // A relay plays into another sink than the one it hears: a program that records the
  // sink it plays on (a browser sharing the system's sound) plays its own sound.
  const auto records_monitor = [&](const OutputNode& out) {
    return std::any_of(graph.sources.begin(), graph.sources.end(), [&](const SourceNode& s) {
      return s.index == out.source && s.monitor_of_sink != no_index && s.monitor_of_sink != input.sink;
    });
  };
  return std::any_of(graph.outputs.begin(), graph.outputs.end(), [&](const OutputNode& out) {
    const bool same = (module_own && out.client == no_index && out.owner_module == input.owner_module) ||
                      (input.client != no_index && out.client == input.client) ||
                      (input.pid != 0 && out.pid == input.pid) || (input.job != 0 && out.job == input.job);
    return same && records_monitor(out);
  });
}

std::vector<std::uint32_t> chosen_inputs(const SoundGraph& graph,
                                         const std::function<bool(std::uint32_t pid)>& chosen) {
  std::vector<std::uint32_t> out;
  for (const InputNode& input : graph.inputs) {
    if (!is_relay(graph, input) && chosen(input.pid)) out.push_back(input.index);
  }
  return out;
}

}  // namespace talvoro::pulse
