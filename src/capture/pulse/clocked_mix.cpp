#include "capture/pulse/clocked_mix.h"

#include <algorithm>
#include <limits>

namespace talvoro::pulse {
namespace {

// Frames per second of backlog error that are dropped or put in: drift is followed
// within about a minute, and a 100 ppm card settles about 5 ms off its target.
constexpr double gain = 0.02;

}  // namespace

std::uint64_t ClockedMix::due_by(Clock::time_point now) const {
  if (now <= start_) return 0;
  const auto elapsed =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count());
  // Split, so a share of any length cannot overflow.
  return elapsed / 1'000'000'000u * rate + elapsed % 1'000'000'000u * rate / 1'000'000'000u;
}

void ClockedMix::Backlog::drop_front(std::size_t count) {
  head_ += std::min(count, size());
  if (head_ == data_.size()) {
    data_.clear();
    head_ = 0;
  } else if (head_ >= data_.size() / 2) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void ClockedMix::add(std::uint32_t source, const float* samples, std::size_t count, Clock::time_point now) {
  count -= count % channels;
  if (count == 0) return;
  Stream& stream = streams_[source];
  if (stream.playing) {
    // What it has left once the frames the clock has used since the last mix are
    // taken: its least backlog, as this delivery comes.
    const std::uint64_t due = due_by(now);
    const std::size_t used = due > emitted_ ? static_cast<std::size_t>(due - emitted_) : 0;
    const std::size_t have = stream.pending.size() / channels;
    observe(stream, have > used ? have - used : 0, count / channels, now);
  } else if (stream.pending.empty()) {
    stream.since = now;
    if (stream.played && now - stream.dry_at < burst_gap) {
      stream.hold = std::min<Clock::duration>(stream.hold * 2, max_hold);
    }
  }
  stream.pending.append(samples, count);
  if (stream.pending.size() > max_pending) stream.pending.drop_front(stream.pending.size() - max_pending);
}

void ClockedMix::remove(std::uint32_t source) { streams_.erase(source); }

void ClockedMix::begin_playing(Stream& stream, Clock::time_point now) {
  stream.playing = true;
  stream.played = true;
  stream.steady_since = now;
  stream.window_end = now + window;
  stream.window_low = std::numeric_limits<std::size_t>::max();
  stream.lows.clear();
  stream.biggest.clear();
  stream.window_biggest = 0;
  stream.adjust = 0;
  stream.owed = 0;
}

void ClockedMix::observe(Stream& stream, std::size_t backlog, std::size_t delivered, Clock::time_point now) {
  if (now < stream.window_end) {
    stream.window_low = std::min(stream.window_low, backlog);
    stream.window_biggest = std::max(stream.window_biggest, delivered);
    return;
  }
  if (stream.window_low != std::numeric_limits<std::size_t>::max()) {
    stream.lows.push_back(stream.window_low);
    stream.biggest.push_back(stream.window_biggest);
    if (stream.lows.size() > windows) {
      stream.lows.pop_front();
      stream.biggest.pop_front();
    }
  }
  stream.window_low = backlog;
  stream.window_biggest = delivered;
  stream.window_end = now + window;
  if (stream.hold > prime && now - stream.steady_since >= settle) {
    stream.hold = std::max<Clock::duration>(stream.hold / 2, prime);
    stream.steady_since = now;
  }
  if (stream.lows.empty()) return;
  const auto low = static_cast<double>(*std::min_element(stream.lows.begin(), stream.lows.end()));
  // At least one delivery more than the least seen: where deliveries come in bursts,
  // a packet that just misses one waits for the next, and the backlog drops by a
  // packet at once.
  const double hold =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(stream.hold).count()) * rate / 1e6;
  const double target =
      std::max(hold, static_cast<double>(*std::max_element(stream.biggest.begin(), stream.biggest.end())));
  stream.adjust = std::clamp(gain * (low - target) / rate, -max_adjust, max_adjust);
}

void ClockedMix::play(Stream& stream, float* into, std::size_t frames) {
  const std::size_t have = stream.pending.size() / channels;
  auto fix = static_cast<std::ptrdiff_t>(stream.owed + stream.adjust * static_cast<double>(frames));
  // Never two changes side by side.
  const auto most = static_cast<std::ptrdiff_t>(frames / 4);
  fix = std::clamp(fix, -most, most);
  const std::size_t count = static_cast<std::size_t>(fix < 0 ? -fix : fix);
  const std::size_t needed = fix < 0 ? frames - count : frames + count;
  // A frame is dropped only from a backlog that stays above the hold, so the
  // adaptation never runs a stream dry.
  const auto hold = static_cast<std::size_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(stream.hold).count() * rate / 1'000'000);
  std::size_t in = 0;
  if (count == 0 || have < needed || (fix > 0 && have - needed < hold)) {
    // Nothing owed yet, or not enough sound to drop from: a plain copy.
    stream.owed += stream.adjust * static_cast<double>(frames);
    in = std::min(have, frames);
    for (std::size_t i = 0; i < in * channels; ++i) into[i] += stream.pending[i];
  } else {
    stream.owed += stream.adjust * static_cast<double>(frames) - static_cast<double>(fix);
    std::size_t done = 0;
    for (std::size_t out = 0; out < frames; ++out) {
      float* to = into + out * channels;
      if (done < count && out == (done + 1) * frames / (count + 1)) {
        ++done;
        // A dropped frame: it and the next become their mean. A frame put in: the
        // mean of its neighbours.
        const std::size_t a = fix > 0 ? in : (in > 0 ? in - 1 : 0);
        const std::size_t b = fix > 0 ? in + 1 : in;
        for (std::size_t c = 0; c < channels; ++c) {
          to[c] += 0.5f * (stream.pending[a * channels + c] + stream.pending[b * channels + c]);
        }
        if (fix > 0) in += 2;
        continue;
      }
      for (std::size_t c = 0; c < channels; ++c) to[c] += stream.pending[in * channels + c];
      ++in;
    }
  }
  stream.pending.drop_front(in * channels);
}

void ClockedMix::mix_until(Clock::time_point now, std::vector<float>& out) {
  const std::uint64_t due_total = due_by(now);
  if (due_total <= emitted_) return;
  const std::size_t frames = static_cast<std::size_t>(due_total - emitted_);
  emitted_ = due_total;
  const std::size_t first = out.size();
  out.resize(first + frames * channels, 0.0f);
  float* mix = out.data() + first;
  for (auto& [id, stream] : streams_) {
    std::size_t offset = 0;  // frames of this call before the stream's sound begins
    if (!stream.playing) {
      if (stream.pending.empty() || now - stream.since < stream.hold) continue;
      begin_playing(stream, now);
      // It begins where its hold ended, not at the start of the frames due now:
      // beginning earlier would spend the hold at once.
      const auto late = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - (stream.since + stream.hold)).count());
      const auto late_frames = late / 1'000'000'000u * rate + late % 1'000'000'000u * rate / 1'000'000'000u;
      offset = frames - static_cast<std::size_t>(std::min<std::uint64_t>(frames, late_frames));
    }
    play(stream, mix + offset * channels, frames - offset);
    // Ran dry: it is held again from its next delivery.
    if (stream.pending.empty()) {
      stream.playing = false;
      stream.dry_at = now;
    }
  }
  for (std::size_t i = 0; i < frames * channels; ++i) mix[i] = std::clamp(mix[i], -1.0f, 1.0f);
}

}  // namespace talvoro::pulse
