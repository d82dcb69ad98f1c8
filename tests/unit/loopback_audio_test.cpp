// The pieces of loopback sound that need no sound server: the sample queue's bound,
// the clocked mix of several recorded streams, and the process tree test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "capture/channels.h"
#include "capture/pulse/clocked_mix.h"
#include "capture/pulse/process_tree.h"

namespace talvoro {
namespace {

using namespace std::chrono_literals;
using pulse::ClockedMix;

// A queue nobody takes from keeps exactly the newest samples, in order, whatever the
// sizes of the appends.
TEST(SampleQueue, KeepsTheNewestWhenNobodyTakes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pushes;
  };
  const Case cases[] = {
      {"below the bound", {1000, 2000}},
      {"exactly the bound", {SampleQueue::capacity}},
      {"two halves over the bound", {100000, 100000}},
      {"one append larger than the bound", {250000}},
      // A session that stops taking for 3 s while 10 ms packets keep coming.
      {"3 s of 10 ms packets", std::vector<std::size_t>(300, 960)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleQueue queue;
    float next = 0;
    for (std::size_t n : c.pushes) {
      std::vector<float> batch(n);
      std::iota(batch.begin(), batch.end(), next);
      next += static_cast<float>(n);
      queue.push(batch.data(), batch.size());
    }
    const std::size_t total = std::accumulate(c.pushes.begin(), c.pushes.end(), std::size_t{0});
    const std::size_t kept = std::min(total, SampleQueue::capacity);
    std::vector<float> all;
    for (auto chunk = queue.take(4800); !chunk.empty(); chunk = queue.take(4800)) {
      all.insert(all.end(), chunk.begin(), chunk.end());
    }
    ASSERT_EQ(all.size(), kept);
    EXPECT_EQ(all.front(), static_cast<float>(total - kept));
    EXPECT_EQ(all.back(), static_cast<float>(total - 1));
    for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1) << "a gap at " << i;
  }
}

// A take never splits a left-right pair, so every message starts on a left sample.
TEST(SampleQueue, TakesWholeFramesOnly) {
  SampleQueue queue;
  const std::vector<float> seven{0, 1, 2, 3, 4, 5, 6};
  queue.push(seven.data(), seven.size());
  EXPECT_EQ(queue.take(5), (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(queue.take(4800), (std::vector<float>{4, 5}));
  EXPECT_TRUE(queue.take(4800).empty()) << "the lone sample waits for its partner";
  const float partner = 7;
  queue.push(&partner, 1);
  EXPECT_EQ(queue.take(4800), (std::vector<float>{6, 7}));
}

const ClockedMix::Clock::time_point t0{};

std::vector<float> tone(std::size_t frames, float left, float right) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i) {
    out.push_back(left);
    out.push_back(right);
  }
  return out;
}

// Nothing plays: the clock still gives silence, 48 frames a millisecond.
TEST(ClockedMix, SilenceRunsOnTheClock) {
  ClockedMix mix(t0);
  std::vector<float> out;
  mix.mix_until(t0 + 10ms, out);
  mix.mix_until(t0 + 10ms, out);
  mix.mix_until(t0 + 1s, out);
  EXPECT_EQ(out.size(), 48000u * 2);
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

// A stream delivering 10 ms packets with jitter comes out whole: its samples in order,
// no holes cut between packets, and no more frames than the clock allows.
TEST(ClockedMix, JitteryStreamComesOutWhole) {
  ClockedMix mix(t0);
  std::vector<float> out;
  float next = 1;
  const int jitter_us[] = {0, 3000, -2000, 4000, 0, 1000, -3000, 2500};
  for (int packet = 0; packet < 40; ++packet) {
    const auto arrival =
        t0 + std::chrono::milliseconds(10 * (packet + 1)) + std::chrono::microseconds(jitter_us[packet % 8]);
    // The mix is polled every 5 ms up to the packet's arrival.
    for (auto t = t0 + std::chrono::milliseconds(10 * packet); t < arrival; t += 5ms) mix.mix_until(t, out);
    mix.mix_until(arrival, out);
    std::vector<float> packet_samples;
    for (int i = 0; i < 480; ++i, ++next) {
      // Distinct values within [-1, 1], exact in a float.
      packet_samples.push_back(next / 32768);
      packet_samples.push_back(-next / 32768);
    }
    mix.add(7, packet_samples.data(), packet_samples.size(), arrival);
  }
  mix.mix_until(t0 + 500ms, out);
  EXPECT_EQ(out.size(), 500u * 48 * 2);
  std::vector<float> left;
  for (std::size_t i = 0; i < out.size(); i += 2) {
    if (out[i] != 0) left.push_back(out[i]);
  }
  ASSERT_EQ(left.size(), 40u * 480);
  // Once it has begun, no silence comes between its samples.
  const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0; }) - out.begin();
  for (std::size_t i = 0; i < left.size(); ++i) {
    ASSERT_EQ(out[static_cast<std::size_t>(first) + 2 * i], static_cast<float>(i + 1) / 32768) << "frame " << i;
  }
}

// A stream that comes in uneven bursts (its 10 ms packets held back by 0 to 50 ms, as
// PipeWire delivers some) loses sound at first, but its hold (and its delay) grows until it plays
// without holes.
TEST(ClockedMix, BurstyStreamEarnsALongerHold) {
  ClockedMix mix(t0);
  std::vector<float> out;
  const int gaps_ms[] = {30, 50, 20, 60, 40};
  float next = 1;
  int packet = 0;  // packet n covers [10n, 10n + 10) ms
  auto at = t0;
  for (int burst = 0; burst < 60; ++burst) {
    const auto arrival = at + std::chrono::milliseconds(gaps_ms[burst % 5]);
    for (auto t = at; t < arrival; t += 5ms) mix.mix_until(t, out);
    mix.mix_until(arrival, out);
    // Every packet whose end has passed comes now.
    std::vector<float> samples;
    for (; t0 + std::chrono::milliseconds(10 * (packet + 1)) <= arrival; ++packet) {
      for (int i = 0; i < 480; ++i, ++next) {
        samples.push_back(next / 131072);
        samples.push_back(next / 131072);
      }
    }
    mix.add(3, samples.data(), samples.size(), arrival);
    at = arrival;
  }
  // The last second: every frame carries sound, each the one after the last (or half
  // a frame either way, where the rate adaptation dropped one or put one in).
  const std::size_t last = out.size() / 2 - 48000;
  for (std::size_t f = last; f < out.size() / 2; ++f) {
    ASSERT_NE(out[2 * f], 0.0f) << "a hole at " << f;
    if (f > last) {
      const float step = (out[2 * f] - out[2 * f - 2]) * 131072;
      ASSERT_TRUE(step == 1.0f || step == 0.5f || step == 1.5f) << "a jump of " << step << " at " << f;
    }
  }
}

// Two streams are summed sample by sample, held within [-1, 1]; a removed stream's
// sound is gone at once.
TEST(ClockedMix, SumsStreamsAndForgetsRemovedOnes) {
  ClockedMix mix(t0);
  std::vector<float> out;
  const auto a = tone(4800, 0.25f, -0.5f);
  const auto b = tone(4800, 0.5f, -0.75f);
  mix.add(1, a.data(), a.size(), t0);
  mix.add(2, b.data(), b.size(), t0);
  mix.mix_until(t0 + 20ms, out);
  ASSERT_EQ(out.size(), 960u * 2);
  EXPECT_EQ(out[out.size() - 2], 0.75f);
  EXPECT_EQ(out[out.size() - 1], -1.0f) << "-1.25 is held at -1";
  mix.remove(2);
  out.clear();
  mix.mix_until(t0 + 30ms, out);
  ASSERT_EQ(out.size(), 480u * 2);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], -0.5f);
}

// A stream that delivers far ahead of the clock keeps only its newest 400 ms, so its
// delay cannot grow.
TEST(ClockedMix, StreamAheadOfTheClockIsCut) {
  ClockedMix mix(t0);
  std::vector<float> samples;
  for (int i = 0; i < 48000; ++i) {
    samples.push_back(static_cast<float>(i) / 48000);
    samples.push_back(0);
  }
  mix.add(1, samples.data(), samples.size(), t0);
  std::vector<float> out;
  mix.mix_until(t0 + 1s, out);
  std::size_t heard = 0;
  for (std::size_t i = 0; i < out.size(); i += 2) heard += out[i] != 0;
  EXPECT_EQ(heard, ClockedMix::max_pending / 2);
  const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0; });
  ASSERT_NE(first, out.end());
  EXPECT_EQ(*first, static_cast<float>(48000 - ClockedMix::max_pending / 2) / 48000) << "the newest part is kept";
}

// A child that waits for its end.
class Child {
 public:
  explicit Child(const std::string& script) {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Child() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
};

// Descendants belong to the tree at any depth; parents, strangers and unknown ids
// do not.
TEST(ProcessTree, DescendantsOnly) {
  // sh starts sleep as its own child and prints the child's id.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string script = "sleep 30 & echo $! >&" + std::to_string(fds[1]) + "; wait";
  Child child(script);
  close(fds[1]);
  char text[32] = {};
  ASSERT_GT(read(fds[0], text, sizeof text - 1), 0);
  close(fds[0]);
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(text));
  const auto self = static_cast<std::uint32_t>(getpid());
  const auto parent = static_cast<std::uint32_t>(getppid());
  struct Case {
    const char* name;
    std::uint32_t pid, root;
    bool inside;
  };
  const Case cases[] = {
      {"the root itself", self, self, true},      {"a child", child.pid(), self, true},
      {"a grandchild", grandchild, self, true},   {"a grandchild below its own parent", grandchild, child.pid(), true},
      {"the root's parent", parent, self, false}, {"the root seen from its child", self, child.pid(), false},
      {"unknown process", 0, self, false},        {"no root", self, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(pulse::in_process_tree(c.pid, c.root), c.inside) << c.name;
}

}  // namespace
}  // namespace talvoro
