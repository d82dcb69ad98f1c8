/*
 * Queues each packet's bytes, or zeros for a silent one, and drains them four at a time into float
 * samples.
 */
#include "capture/audio_packets.h"

#include <cstring>

namespace talvoro {

void PacketSamples::add(const std::uint8_t* data, std::size_t frames, bool silent, std::vector<float>& out) {
  out.clear();
  const std::size_t bytes = frames * loopback_frame_bytes;
  if (silent || !data) {
    pending_.insert(pending_.end(), bytes, std::uint8_t{0});
  } else {
    pending_.insert(pending_.end(), data, data + bytes);
  }
  while (pending_.size() >= 4) {
    std::uint8_t raw[4];
    for (auto& b : raw) {
      b = pending_.front();
      pending_.pop_front();
    }
    // Lowest byte first: 00 00 80 3F gives 0x3F800000, which memcpy turns into 1.0f.
    const std::uint32_t bits = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (std::uint32_t{raw[3]} << 24);
    float sample;
    std::memcpy(&sample, &bits, sizeof sample);
    out.push_back(sample);
  }
}

}  // namespace talvoro
