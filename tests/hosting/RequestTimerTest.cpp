/*
 * Checks that nested starts keep the timer running until the outermost stop, that an unmatched
 * stop is ignored, and that a reset clears the running state, start count and ticks.
 */
#include "hosting/RequestTimer.h"

#include <gtest/gtest.h>

namespace {

TEST(RequestTimer, NestedStartsRunUntilTheOutermostStop) {
  TTimer timer;
  timer.Start();
  timer.Start();
  timer.Stop();
  EXPECT_TRUE(timer.Running());
  timer.Stop();
  EXPECT_FALSE(timer.Running());
  timer.Stop();  // unmatched: ignored
  timer.Start();
  EXPECT_TRUE(timer.Running());
  // Three starts are counted: the two nested ones and the one after the ignored stop.
  EXPECT_EQ(timer.StartCount(), 3);
  EXPECT_GE(timer.ElapsedTicks(), 0);

  timer.ResetTimer();
  EXPECT_FALSE(timer.Running());
  EXPECT_EQ(timer.StartCount(), 0);
  EXPECT_EQ(timer.ElapsedTicks(), 0);
  EXPECT_EQ(timer.GetElapsedTime(), "0");
}

}  // namespace
