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
  // last one is spent. A stream that plays `settle` without running dry has its
  // hold halved again.
  static constexpr auto prime = std::chrono::milliseconds(5);
  static constexpr auto max_hold = std::chrono::milliseconds(160);
  static constexpr auto burst_gap = std::chrono::milliseconds(200);
  static constexpr auto settle = std::chrono::seconds(60);
  // A stream's sound card keeps its own clock, tens of ppm off the system clock the
  // mix runs on: left alone, its backlog drains until it runs dry, or grows without
  // bound. While it plays, the least backlog it had when a delivery came, over the
  // last `windows` windows, is held near its hold by dropping or putting in single
  // frames, at most `max_adjust` of the frames it plays.
  static constexpr auto window = std::chrono::seconds(1);
  static constexpr std::size_t windows = 30;
  static constexpr double max_adjust = 0.005;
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
  // Samples read from the front and appended at the back, in one block that is
  // compacted now and then.
  class Backlog {
   public:
    std::size_t size() const { return data_.size() - head_; }
    bool empty() const { return size() == 0; }
    float operator[](std::size_t i) const { return data_[head_ + i]; }
    void append(const float* samples, std::size_t count) { data_.insert(data_.end(), samples, samples + count); }
    void drop_front(std::size_t count);

   private:
    std::vector<float> data_;
    std::size_t head_ = 0;
  };
  struct Stream {
    Backlog pending;
    // The largest delivery in each window (frames).
    std::size_t window_biggest = 0;
    std::deque<std::size_t> biggest;
    bool playing = false;
    bool played = false;
    Clock::time_point since;   // when its held sound began to arrive
    Clock::time_point dry_at;  // when it last ran dry
    Clock::duration hold = prime;
    // While it plays: the least backlog (frames) at a delivery in each window.
    Clock::time_point steady_since;  // began to play, or its hold last shrank
    Clock::time_point window_end;
    std::size_t window_low = 0;
    std::deque<std::size_t> lows;
    double adjust = 0;  // frames dropped (+) or put in (-) per frame played
    double owed = 0;    // of those, not yet done
  };
  std::uint64_t due_by(Clock::time_point now) const;
  void begin_playing(Stream& stream, Clock::time_point now);
  void observe(Stream& stream, std::size_t backlog, std::size_t delivered, Clock::time_point now);
  // Moves `frames` frames of the stream's sound into `into`, dropping or putting in
  // the frames it owes, spread over them.
  void play(Stream& stream, float* into, std::size_t frames);

  Clock::time_point start_;
  std::uint64_t emitted_ = 0;  // frames
  std::map<std::uint32_t, Stream> streams_;
};

}  // namespace talvoro::pulse
