// A sound card's clock is never the system clock the mix runs on. An hour of a card
// 30 or 100 ppm off, simulated (no sleeping): the mix must neither run dry nor let its
// delay grow. Each card frame carries its own number, so the test reads from the mix's
// output when each frame was played by the card and when it came out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/pulse/clocked_mix.h"

namespace talvoro {
namespace {

using namespace std::chrono_literals;
using pulse::ClockedMix;

// The card's frame number, modulo 2^20, in the right channel: exact in a float, as is
// the mean of two neighbours (a dropped or inserted frame).
constexpr std::uint64_t wrap = 1u << 20;
float encode(std::uint64_t frame) { return 0.25f + static_cast<float>(frame % wrap) / static_cast<float>(2 * wrap); }
double decode(float value) { return (static_cast<double>(value) - 0.25) * 2 * wrap; }

enum class Delivery {
  Steady,  // 10 ms packets, each 0 to 3 ms late (PulseAudio)
  Bursty,  // every 20 to 60 ms, all packets done by then (PipeWire under load)
  BurstyThenSteady,
};

struct DriftCase {
  const char* name;
  double ppm;  // the card's clock against the system clock; positive: fast
  Delivery delivery;
  std::chrono::milliseconds max_delay;                  // card to mix, after the first 10 s
  std::chrono::milliseconds settled_delay = max_delay;  // in the last 10 minutes
};

struct DriftOutcome {
  std::vector<double> dropouts;  // minutes at which the sound broke
  double max_delay_ms = 0;
  double settled_delay_ms = 0;
};

DriftOutcome simulate(const DriftCase& c, std::chrono::seconds length) {
  const ClockedMix::Clock::time_point t0{};
  const double card_rate = ClockedMix::rate * (1 + c.ppm * 1e-6);  // frames per system second
  constexpr std::uint64_t packet_frames = 480;
  const int burst_gaps_ms[] = {30, 50, 20, 60, 40};
  std::uint32_t lcg = 12345;
  auto jitter = [&] {
    lcg = lcg * 1664525u + 1013904223u;
    return std::chrono::microseconds((lcg >> 8) % 3000);
  };
  auto done_at = [&](std::uint64_t packet) {
    return t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(
                    std::llround(static_cast<double>((packet + 1) * packet_frames) / card_rate * 1e9)));
  };

  ClockedMix mix(t0);
  DriftOutcome outcome;
  std::uint64_t next_packet = 0;
  auto next_burst = t0 + std::chrono::milliseconds(burst_gaps_ms[0]);
  int burst = 0;
  std::uint64_t emitted = 0;  // mix frames
  bool sounding = false;
  bool broken = false;
  float last_value = 0;
  const float unit = 1.0f / static_cast<float>(2 * wrap);
  std::vector<float> out;
  std::vector<float> samples;
  const auto tick = 5ms;
  std::optional<ClockedMix::Clock::time_point> steady_arrival;
  ClockedMix::Clock::time_point last_arrival = t0;
  const auto bursty_until = c.delivery == Delivery::BurstyThenSteady ? t0 + 2min : t0 + length;

  // One add per packet, as the recording thread reads them.
  samples.resize(packet_frames * 2);
  auto deliver = [&](std::uint64_t upto, ClockedMix::Clock::time_point at) {
    for (; next_packet < upto; ++next_packet) {
      const std::uint64_t first = next_packet * packet_frames;
      for (std::uint64_t f = 0; f < packet_frames; ++f) {
        samples[2 * f] = 0.5f;
        samples[2 * f + 1] = encode(first + f);
      }
      mix.add(1, samples.data(), samples.size(), at);
    }
  };
  auto take = [&](ClockedMix::Clock::time_point now) {
    out.clear();
    mix.mix_until(now, out);
    for (std::size_t i = 0; i < out.size(); i += 2, ++emitted) {
      if (out[i] == 0) {
        if (sounding && !broken) outcome.dropouts.push_back(static_cast<double>(emitted) / ClockedMix::rate / 60);
        broken = sounding;
        continue;
      }
      if (sounding && !broken) {
        // One frame on, or half of one either way where a frame was dropped or put in.
        float step = out[i + 1] - last_value;
        if (step < 0) step += 0.5f;  // wrapped
        if (step < 0.49f * unit || step > 1.51f * unit) {
          outcome.dropouts.push_back(static_cast<double>(emitted) / ClockedMix::rate / 60);
        }
      }
      sounding = true;
      broken = false;
      last_value = out[i + 1];
      if (emitted % 4800 != 0 || emitted < 10u * ClockedMix::rate) continue;
      // The frame's number, unwrapped against where a frame due now would be.
      const double out_s = static_cast<double>(emitted) / ClockedMix::rate;
      const double mod = decode(out[i + 1]);
      const double frame = mod + std::round((out_s * card_rate - mod) / wrap) * wrap;
      const double delay_ms = (out_s - frame / card_rate) * 1000;
      outcome.max_delay_ms = std::max(outcome.max_delay_ms, delay_ms);
      if (out_s >= static_cast<double>(length.count()) - 600) {
        outcome.settled_delay_ms = std::max(outcome.settled_delay_ms, delay_ms);
      }
    }
  };

  for (auto now = t0 + tick; now <= t0 + length; now += tick) {
    // Deliveries before this poll, each at its own time, as the recording thread wakes
    // for them.
    for (;;) {
      ClockedMix::Clock::time_point arrival;
      std::uint64_t upto = 0;
      if (c.delivery != Delivery::Steady && next_burst < bursty_until) {
        if (next_burst > now) break;
        arrival = next_burst;
        upto = next_packet;
        while (done_at(upto) <= arrival) ++upto;
        next_burst += std::chrono::milliseconds(burst_gaps_ms[++burst % 5]);
      } else {
        if (!steady_arrival) steady_arrival = std::max(done_at(next_packet) + jitter(), last_arrival);
        arrival = *steady_arrival;
        if (arrival > now) break;
        steady_arrival.reset();
        upto = next_packet + 1;
      }
      last_arrival = arrival;
      take(arrival);
      deliver(upto, arrival);
    }
    take(now);
  }
  return outcome;
}

std::string minutes(const std::vector<double>& at) {
  std::string text;
  for (std::size_t i = 0; i < at.size() && i < 8; ++i)
    text += std::to_string(static_cast<int>(at[i] * 10) / 10.0) + " ";
  if (at.size() > 8) text += "... (" + std::to_string(at.size()) + ")";
  return text;
}

TEST(ClockedMixDrift, AnHourOfADriftingCardHoldsItsDelay) {
  const DriftCase cases[] = {
      {"30 ppm slow", -30, Delivery::Steady, 40ms},
      {"30 ppm fast", 30, Delivery::Steady, 40ms},
      {"100 ppm slow", -100, Delivery::Steady, 40ms},
      {"100 ppm fast", 100, Delivery::Steady, 40ms},
      {"bursty, 100 ppm slow", -100, Delivery::Bursty, 150ms},
      {"bursty, 100 ppm fast", 100, Delivery::Bursty, 150ms},
      // The hold that bursts earned is given back once deliveries are even again.
      {"bursty for 2 minutes, then steady, 100 ppm fast", 100, Delivery::BurstyThenSteady, 150ms, 40ms},
  };
  for (const DriftCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DriftOutcome outcome = simulate(c, 1h);
    // Bursts cost sound until the hold has grown past them.
    std::vector<double> after_start;
    for (double m : outcome.dropouts) {
      if (c.delivery == Delivery::Steady || m * 60 >= 10) after_start.push_back(m);
    }
    EXPECT_TRUE(after_start.empty()) << "the sound broke at minutes " << minutes(after_start);
    EXPECT_LE(outcome.max_delay_ms, static_cast<double>(c.max_delay.count()));
    EXPECT_LE(outcome.settled_delay_ms, static_cast<double>(c.settled_delay.count()));
  }
}

}  // namespace
}  // namespace talvoro
