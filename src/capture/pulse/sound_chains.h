#pragma once
// Which sink inputs a share records. Sound reaches the speakers through chains: a
// program plays into a filter sink (remap, equaliser) whose own stream plays on, or a
// loopback module or a filter program records a sink's monitor and plays it into
// another sink. Such a relayed stream carries the programs behind it, and those are
// recorded at their own streams already; recording the relay too would count them
// twice, and would carry our own tree's sound (the room's voices) past the filter.
// So only programs' own streams are recorded, never relays.
#include <cstdint>
#include <functional>
#include <vector>

namespace talvoro::pulse {

inline constexpr std::uint32_t no_index = 0xFFFFFFFFu;

struct SinkNode {
  std::uint32_t index = no_index;
  std::uint32_t owner_module = no_index;
};

struct SourceNode {
  std::uint32_t index = no_index;
  std::uint32_t monitor_of_sink = no_index;
};

struct InputNode {
  std::uint32_t index = no_index;
  std::uint32_t sink = no_index;
  std::uint32_t owner_module = no_index;
  std::uint32_t client = no_index;
  std::uint32_t pid = 0;  // our id of its process (0: unknown)
  std::uint64_t job = 0;  // its process's shell job (0: unknown)
};

// A recording stream.
struct OutputNode {
  std::uint32_t source = no_index;
  std::uint32_t owner_module = no_index;
  std::uint32_t client = no_index;
  std::uint32_t pid = 0;
  std::uint64_t job = 0;
};

struct SoundGraph {
  std::vector<SinkNode> sinks;
  std::vector<SourceNode> sources;
  std::vector<InputNode> inputs;
  std::vector<OutputNode> outputs;  // without our own
};

// True when `input` relays other streams: a filter sink's stream (its module owns a
// sink too), or the stream of a module, program or shell pipeline that records another
// sink's monitor.
bool is_relay(const SoundGraph& graph, const InputNode& input);

// The inputs to record: programs' own streams whose process `chosen` accepts.
std::vector<std::uint32_t> chosen_inputs(const SoundGraph& graph, const std::function<bool(std::uint32_t pid)>& chosen);

}  // namespace talvoro::pulse
