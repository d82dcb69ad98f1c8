#include "capture/audio_packets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace talvoro {
namespace {

std::vector<std::uint8_t> bytes_of(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes;
  for (float f : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return bytes;
}

// One packet as WASAPI hands it over: its bytes (or none), its frames, its silent flag.
struct Packet {
  std::vector<float> samples;  // what the bytes hold
  std::size_t frames;
  bool silent;
  bool null_data = false;
  std::vector<float> expected;
};

TEST(PacketSamples, SilentPacketsBecomeZerosAndOthersAreReadAsTheyCome) {
  const std::vector<Packet> stream = {
      {{0.25f, -0.5f, 1.0f, -1.0f}, 2, false, false, {0.25f, -0.5f, 1.0f, -1.0f}},
      // A silent packet's buffer holds leftovers; its length in frames still counts.
      {{0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f}, 3, true, false, {0, 0, 0, 0, 0, 0}},
      {{}, 2, true, true, {0, 0, 0, 0}},
      {{}, 0, false, false, {}},
      {{0.125f, 0.375f}, 1, false, false, {0.125f, 0.375f}},
  };
  PacketSamples reader;
  std::vector<float> out = {42.0f};  // emptied by every packet
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const Packet& p = stream[i];
    const std::vector<std::uint8_t> raw = bytes_of(p.samples);
    reader.add(p.null_data ? nullptr : raw.data(), p.frames, p.silent, out);
    EXPECT_EQ(out, p.expected) << "packet " << i;
  }
}

}  // namespace
}  // namespace talvoro
