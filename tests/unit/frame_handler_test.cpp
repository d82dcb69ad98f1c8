// The 16 ms gate every engine's pictures pass through, on a clock the test sets.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "capture/frame_handler.h"

namespace talvoro {
namespace {

using namespace std::chrono_literals;

// Asked in turn at each time: a slot only once 16 ms have passed since the last one
// given (the first is always given); a refused ask does not restart the gate.
TEST(FrameGate, GivesASlotOnlyEvery16Ms) {
  struct Ask {
    std::chrono::milliseconds at;
    bool given;
    std::chrono::milliseconds until_open_after;  // what the gate then says is left
  };
  const Ask asks[] = {
      {0ms, true, 16ms},   // the first, at the handler's creation
      {15ms, false, 1ms},  // 1 ms short
      {16ms, true, 16ms},  // exactly 16 ms on
      {31ms, false, 1ms},  // 15 ms after the last slot
      {32ms, true, 16ms},  // 16 ms after it, not after the refused ask
  };
  const auto t0 = EngineClock::now();
  FrameHandler handler(std::make_shared<FrameChannel>(), t0);
  EXPECT_EQ(handler.until_open(t0), EngineClock::duration::zero()) << "nothing given yet";
  for (const Ask& ask : asks) {
    SCOPED_TRACE(testing::Message() << "at " << ask.at.count() << " ms");
    EXPECT_EQ(handler.open(t0 + ask.at).has_value(), ask.given);
    EXPECT_EQ(handler.until_open(t0 + ask.at), ask.until_open_after);
  }
}

}  // namespace
}  // namespace talvoro
