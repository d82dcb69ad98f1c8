#include "capture/pulse/clocked_mix.h"

#include <algorithm>

namespace talvoro::pulse {

void ClockedMix::add(std::uint32_t source, const float* samples, std::size_t count, Clock::time_point now) {
  count -= count % channels;
  if (count == 0) return;
  Stream& stream = streams_[source];
  if (stream.pending.empty() && !stream.playing) {
    stream.since = now;
    if (stream.played && now - stream.dry_at < burst_gap) {
      stream.hold = std::min<Clock::duration>(stream.hold * 2, max_hold);
    }
  }
  stream.pending.insert(stream.pending.end(), samples, samples + count);
  if (stream.pending.size() > max_pending) {
    stream.pending.erase(stream.pending.begin(),
                         stream.pending.begin() + static_cast<std::ptrdiff_t>(stream.pending.size() - max_pending));
  }
}

void ClockedMix::remove(std::uint32_t source) { streams_.erase(source); }

void ClockedMix::mix_until(Clock::time_point now, std::vector<float>& out) {
  if (now <= start_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  const auto due_total = static_cast<std::uint64_t>(elapsed) * rate / 1'000'000'000u;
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
      stream.playing = true;
      stream.played = true;
      // It begins where its hold ended, not at the start of the frames due now:
      // beginning earlier would spend the hold at once.
      const auto late =
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - (stream.since + stream.hold)).count();
      const auto late_frames = static_cast<std::uint64_t>(late) * rate / 1'000'000'000u;
      offset = frames - static_cast<std::size_t>(std::min<std::uint64_t>(frames, late_frames));
    }
    float* into = mix + offset * channels;
    const std::size_t n = std::min(stream.pending.size(), (frames - offset) * channels);
    for (std::size_t i = 0; i < n; ++i) into[i] += stream.pending[i];
    stream.pending.erase(stream.pending.begin(), stream.pending.begin() + static_cast<std::ptrdiff_t>(n));
    // Ran dry: it is held again from its next delivery.
    if (stream.pending.empty()) {
      stream.playing = false;
      stream.dry_at = now;
    }
  }
  for (std::size_t i = 0; i < frames * channels; ++i) mix[i] = std::clamp(mix[i], -1.0f, 1.0f);
}

}  // namespace talvoro::pulse
