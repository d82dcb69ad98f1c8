// The core's loopback-sound policy over a fake port: what each share asks the port to
// record, the 2 s answer, and the recording thread's life.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/loopback_audio.h"
#include "sound_threads.h"

namespace talvoro {
namespace {

using namespace std::chrono_literals;

// A port as the contract has it: blocks until stopped, sends ready once it records
// (or never, or fails first), writes a few samples.
class FakePort final : public LoopbackRecorder {
 public:
  enum class Behaviour { Records, FailsAtOnce, NeverAnswers, Throws };
  explicit FakePort(Behaviour behaviour) : behaviour_(behaviour) {}

  void record(const LoopbackTarget& target, Flag stop, std::shared_ptr<SampleQueue> queue, ReadySender ready) override {
    {
      std::lock_guard lock(mutex_);
      target_ = target;
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      thread_name_ = name;
    }
    switch (behaviour_) {
      case Behaviour::FailsAtOnce:
        return;
      case Behaviour::Throws:
        throw std::runtime_error("the port broke");
      case Behaviour::Records: {
        const float frame[2] = {0.5f, -0.5f};
        queue->push(frame, 2);
        ready.send();
        break;
      }
      case Behaviour::NeverAnswers:
        break;
    }
    while (!stop->load()) std::this_thread::sleep_for(1ms);
    returned_ = true;
  }

  std::optional<LoopbackTarget> target() {
    std::lock_guard lock(mutex_);
    return target_;
  }
  std::string thread_name() {
    std::lock_guard lock(mutex_);
    return thread_name_;
  }
  std::atomic<bool> returned_{false};

 private:
  Behaviour behaviour_;
  std::mutex mutex_;
  std::optional<LoopbackTarget> target_;
  std::string thread_name_;
};

constexpr std::uint32_t own = 4242;

std::unique_ptr<LoopbackAudio> policy_over(const std::shared_ptr<FakePort>& port) {
  return make_loopback_audio(port, LoopbackPolicy{own});
}

// A monitor share records all but our own tree; a window share its process's tree; a
// window share without a process is refused before the port is asked.
TEST(LoopbackPolicy, AsksThePortForTheRightTree) {
  struct Case {
    const char* name;
    AudioChoice choice;
    std::uint32_t process_id;
    std::optional<LoopbackTarget> asked;
  };
  const Case cases[] = {
      {"whole system leaves our tree out", AudioChoice::WholeSystem, 0, LoopbackTarget{own, true}},
      {"whole system ignores a stray id", AudioChoice::WholeSystem, 77, LoopbackTarget{own, true}},
      {"a window's process tree", AudioChoice::ProcessTree, 77, LoopbackTarget{77, false}},
      {"a window without a process", AudioChoice::ProcessTree, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = std::make_shared<FakePort>(FakePort::Behaviour::Records);
    auto queue = std::make_shared<SampleQueue>();
    Flag stop = make_flag();
    EXPECT_EQ(policy_over(port)->start(c.choice, c.process_id, stop, queue), c.asked.has_value());
    EXPECT_EQ(port->target(), c.asked);
    stop->store(true);
    ASSERT_TRUE(sound_threads_end());
  }
}

// Recording runs on "talvoro-som", fills the queue, and the thread ends on the stop
// flag, the policy outliving nothing: the port's record returns.
TEST(LoopbackPolicy, RecordsOnItsOwnThreadUntilStopped) {
  auto port = std::make_shared<FakePort>(FakePort::Behaviour::Records);
  auto queue = std::make_shared<SampleQueue>();
  Flag stop = make_flag();
  auto audio = policy_over(port);
  ASSERT_TRUE(audio->start(AudioChoice::WholeSystem, 0, stop, queue));
  audio.reset();  // the session may let go of the engine while the thread runs
  EXPECT_EQ(port->thread_name(), "talvoro-som");
  EXPECT_EQ(sound_threads(), 1);
  EXPECT_EQ(queue->take(2), (std::vector<float>{0.5f, -0.5f}));
  stop->store(true);
  EXPECT_TRUE(sound_threads_end());
  EXPECT_TRUE(port->returned_);
}

// A port that fails (returns or throws without its ready signal) is answered false at
// once; one that never answers is given up on after 2 s, and its thread still ends on
// the stop flag.
TEST(LoopbackPolicy, AnswersFalseOnFailureAndAfterTwoSeconds) {
  struct Case {
    const char* name;
    FakePort::Behaviour behaviour;
    std::chrono::milliseconds at_least, below;
  };
  const Case cases[] = {
      {"fails at once", FakePort::Behaviour::FailsAtOnce, 0ms, 1500ms},
      {"throws", FakePort::Behaviour::Throws, 0ms, 1500ms},
      {"never answers", FakePort::Behaviour::NeverAnswers, 2000ms, 10000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = std::make_shared<FakePort>(c.behaviour);
    auto queue = std::make_shared<SampleQueue>();
    Flag stop = make_flag();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(make_loopback_audio(port, LoopbackPolicy{own})->start(AudioChoice::WholeSystem, 0, stop, queue));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    stop->store(true);
    EXPECT_TRUE(sound_threads_end());
  }
}

}  // namespace
}  // namespace talvoro
