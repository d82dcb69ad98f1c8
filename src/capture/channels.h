#pragma once
// The links between a share session and its video engine. Each is a small named type
// shared through a shared_ptr, so either side may go away first.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "server/request.h"

namespace talvoro {

// One picture without its tag: a JPEG, a VP8 frame, or a raw I420 picture with its header.
struct Picture {
  std::vector<std::uint8_t> bytes;
  VideoForm form = VideoForm::Jpeg;
};

// Capacity 1. The engine never waits: a picture that finds the slot taken is dropped,
// so a slow client loses pictures instead of building up delay. The session takes
// the oldest picture it has not taken yet.
class FrameChannel {
 public:
  // False when the picture was dropped.
  bool try_send(Picture picture);
  // Whether try_send would take a picture now. Only the engine sends, so the answer
  // holds until it sends: a picture that must not be dropped is made only then.
  bool has_room();
  // Waits at most `timeout` for room; false when there was none by then. Only for a
  // picture that follows one the session is about to take.
  bool send_within(Picture picture, std::chrono::milliseconds timeout);
  std::optional<Picture> try_receive();
  // Waits at most `timeout` for a picture, so the session can sleep on the channel
  // and still send a picture the moment the engine hands it over.
  std::optional<Picture> receive_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Picture> slot_;
};

class ReadyChannel;

// The engine's end of the ready channel. Dropping it without signalling tells the
// waiting session at once that no ready signal will come.
class ReadySender {
 public:
  ReadySender() = default;
  explicit ReadySender(std::shared_ptr<ReadyChannel> channel);
  ReadySender(ReadySender&&) noexcept = default;
  ReadySender& operator=(ReadySender&& o) noexcept;
  ReadySender(const ReadySender&) = delete;
  ReadySender& operator=(const ReadySender&) = delete;
  ~ReadySender();
  void send();

 private:
  void release();
  std::shared_ptr<ReadyChannel> channel_;
};

class ReadyChannel {
 public:
  // Makes the channel with its one sending end.
  static std::pair<std::shared_ptr<ReadyChannel>, ReadySender> make();
  // True once a ready signal has come; false after `timeout` or as soon as the
  // sending end is gone without one.
  bool wait(std::chrono::milliseconds timeout);

 private:
  friend class ReadySender;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  int senders_ = 0;
};

// Interleaved stereo float samples at 48 kHz from the audio engine to the session,
// under a lock, at most `capacity` samples held.
class SampleQueue {
 public:
  static constexpr std::size_t capacity = 192000;
  // Appends; when the queue would pass its capacity the oldest samples give way.
  void push(const float* samples, std::size_t count);
  // Takes up to `max` samples from the front, an even number (whole stereo frames).
  std::vector<float> take(std::size_t max);

 private:
  std::mutex mutex_;
  std::deque<float> samples_;
};

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace talvoro
