#pragma once
// Several recorded streams summed into one stream that runs on the system clock:
// stretches where nothing plays come out as silence, so the listener's picture delay
// keeps meeting the sound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace talvoro::pulse {

class ClockedMix {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int rate = 48000;
  static constexpr std::size_t channels = 2;
  // A stream that resumes is held this long first, so the jitter of its deliveries
  // does not cut holes into its sound. A stream that runs dry and comes back soon
  // after delivers in bursts (PipeWire 0.3 holds some monitor streams back by over
  // 100 ms): its hold doubles, up to max_hold, so the next burst comes before the
  // last one is spent.
  static constexpr auto prime = std::chrono::milliseconds(5);
  static constexpr auto max_hold = std::chrono::milliseconds(160);
  static constexpr auto burst_gap = std::chrono::milliseconds(200);
  // A stream delivering faster than the clock loses its oldest sound beyond this
  // (room for a burst on top of the longest hold).
  static constexpr std::size_t max_pending = rate * channels * 2 / 5;

  explicit ClockedMix(Clock::time_point start) : start_(start) {}

  // Interleaved stereo samples of stream `source`, received at `now`. A trailing
  // sample without its pair is dropped.
  void add(std::uint32_t source, const float* samples, std::size_t count, Clock::time_point now);
  // The stream has gone: what it still holds is dropped.
  void remove(std::uint32_t source);
  // Appends to `out` the frames the clock says are due by `now`: the sum of the
  // streams that play, limited to [-1, 1], and silence where none does.
  void mix_until(Clock::time_point now, std::vector<float>& out);

 private:
  struct Stream {
    std::deque<float> pending;
    bool playing = false;
    bool played = false;
    Clock::time_point since;   // when its held sound began to arrive
    Clock::time_point dry_at;  // when it last ran dry
    Clock::duration hold = prime;
  };
  Clock::time_point start_;
  std::uint64_t emitted_ = 0;  // frames
  std::map<std::uint32_t, Stream> streams_;
};

}  // namespace talvoro::pulse
