// The PulseAudio engine against a real server: run under scripts/audio-kit (which sets
// TALVORO_KIT_SOUND); skipped elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "capture/loopback_audio.h"
#include "sound_threads.h"

namespace talvoro {
namespace {

using namespace std::chrono_literals;

class PulseLoopback : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TALVORO_KIT_SOUND")) GTEST_SKIP() << "needs scripts/audio-kit";
  }
};

// A session that takes nothing for 3 s finds exactly the newest 192000 samples: the
// clock keeps the stream going while nothing plays, and the bound trims the front.
// The stop flag ends the thread.
TEST_F(PulseLoopback, UntakenSoundStopsAtTheBoundAndTheThreadEndsOnStop) {
  for (const AudioChoice choice : {AudioChoice::WholeSystem, AudioChoice::ProcessTree}) {
    SCOPED_TRACE(choice == AudioChoice::WholeSystem ? "whole system" : "process tree");
    auto audio = make_loopback_audio();
    auto queue = std::make_shared<SampleQueue>();
    Flag stop = make_flag();
    // Our own tree plays nothing: the tree's sound is silence on the clock.
    const auto pid = choice == AudioChoice::WholeSystem ? 0u : static_cast<std::uint32_t>(getpid());
    ASSERT_TRUE(audio->start(choice, pid, stop, queue));
    EXPECT_EQ(sound_threads(), 1);
    std::this_thread::sleep_for(3s);
    stop->store(true);
    ASSERT_TRUE(sound_threads_end());
    std::size_t total = 0;
    for (auto chunk = queue->take(4800); !chunk.empty(); chunk = queue->take(4800)) total += chunk.size();
    EXPECT_EQ(total, SampleQueue::capacity);
  }
}

// Without a server, or for no process, the engine says no at once and leaves nothing
// running.
TEST_F(PulseLoopback, RefusesWithoutServerOrProcess) {
  auto audio = make_loopback_audio();
  auto queue = std::make_shared<SampleQueue>();
  Flag stop = make_flag();
  EXPECT_FALSE(audio->start(AudioChoice::ProcessTree, 0, stop, queue));
  const std::string server = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/talvoro-no-sound", 1);
  EXPECT_FALSE(audio->start(AudioChoice::WholeSystem, 0, stop, queue));
  if (server.empty()) {
    unsetenv("PULSE_SERVER");
  } else {
    setenv("PULSE_SERVER", server.c_str(), 1);
  }
  EXPECT_TRUE(sound_threads_end());
  EXPECT_TRUE(queue->take(4800).empty());
}

}  // namespace
}  // namespace talvoro
