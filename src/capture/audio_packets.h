#pragma once
// What a loopback packet of 32-bit float stereo adds to the sample queue. Kept apart
// from the WASAPI body so the rule can be checked anywhere.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace talvoro {

// Bytes of one frame of the requested stream: two 32-bit float channels.
inline constexpr std::size_t loopback_frame_bytes = 8;

class PacketSamples {
 public:
  // Empties `out`, then fills it with the samples that `frames` frames at `data` make,
  // read as little-endian floats. A packet flagged silent holds undefined bytes (its
  // `data` may even be null): it makes `frames` frames of zeros instead. Bytes that
  // do not make a whole sample wait for the next packet.
  void add(const std::uint8_t* data, std::size_t frames, bool silent, std::vector<float>& out);

 private:
  std::deque<std::uint8_t> pending_;
};

}  // namespace talvoro
