/*
 * Hands pictures, a ready signal and audio samples from one thread to another, each link guarding
 * its state with its own mutex. FrameChannel signals both when its slot fills and when it empties,
 * because senders and receivers sleep on the same condition variable. ReadyChannel counts its live
 * senders, so a wait can end without a signal. SampleQueue has no waiting for data: an empty queue
 * gives an empty vector.
 */
#include "capture/channels.h"

#include <algorithm>
#include <utility>

namespace talvoro {

bool FrameChannel::try_send(Picture picture) {
  {
    std::lock_guard lock(mutex_);
    if (slot_) return false;
    slot_ = std::move(picture);
  }
  cv_.notify_all();
  return true;
}

bool FrameChannel::send_within(Picture picture, std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !slot_.has_value(); })) return false;
    slot_ = std::move(picture);
  }
  cv_.notify_all();
  return true;
}

bool FrameChannel::has_room() {
  std::lock_guard lock(mutex_);
  return !slot_.has_value();
}

std::optional<Picture> FrameChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return slot_.has_value(); });
  std::optional<Picture> out = std::move(slot_);
  // Moving out of an optional leaves it engaged, so without this reset the slot would still count
  // as taken.
  slot_.reset();
  lock.unlock();
  cv_.notify_all();
  return out;
}

std::optional<Picture> FrameChannel::try_receive() {
  std::optional<Picture> out;
  {
    std::lock_guard lock(mutex_);
    out = std::move(slot_);
    slot_.reset();
  }
  cv_.notify_all();
  return out;
}

ReadySender::ReadySender(std::shared_ptr<ReadyChannel> channel) : channel_(std::move(channel)) {
  if (channel_) {
    std::lock_guard lock(channel_->mutex_);
    ++channel_->senders_;
  }
}

ReadySender& ReadySender::operator=(ReadySender&& o) noexcept {
  if (this != &o) {
    // Leaves the old channel first, so a session waiting on it sees the count drop.
    release();
    channel_ = std::move(o.channel_);
  }
  return *this;
}

ReadySender::~ReadySender() { release(); }

void ReadySender::release() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex_);
    --channel_->senders_;
  }
  // Notifies before the reset, which may destroy the channel.
  channel_->cv_.notify_all();
  channel_.reset();
}

void ReadySender::send() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex_);
    channel_->ready_ = true;
  }
  channel_->cv_.notify_all();
}

std::pair<std::shared_ptr<ReadyChannel>, ReadySender> ReadyChannel::make() {
  auto channel = std::make_shared<ReadyChannel>();
  // Registers the sender before anyone can wait; with senders_ still 0, wait would return false at
  // once.
  ReadySender sender(channel);
  return {std::move(channel), std::move(sender)};
}

bool ReadyChannel::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return ready_ || senders_ == 0; });
  return ready_;
}

void SampleQueue::push(const float* samples, std::size_t count) {
  std::lock_guard lock(mutex_);
  samples_.insert(samples_.end(), samples, samples + count);
  // With 191000 samples held and 2000 pushed, the oldest 1000 go.
  if (samples_.size() > capacity) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(samples_.size() - capacity));
  }
}

std::vector<float> SampleQueue::take(std::size_t max) {
  std::lock_guard lock(mutex_);
  // Whole left-right pairs only: a lone sample waits for its partner, so every
  // message the listener gets starts on a left sample.
  std::size_t n = std::min(max, samples_.size());
  n -= n % 2;
  std::vector<float> out(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace talvoro
