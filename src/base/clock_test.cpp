/*
 * Checks that timers fire once and in time order, on a clock moved by hand and on the real one.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <string>

namespace nolt::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AdvanceFiresWhatFellDueInOrder) {
  ManualClock clock;
  std::string fired;
  auto late = clock.after(40s, [&] { fired += "L"; });
  auto early = clock.after(10s, [&] { fired += "E"; });
  auto stopped = clock.after(5s, [&] { fired += "S"; });
  EXPECT_TRUE(stopped->stop());
  clock.advance(9s);
  EXPECT_EQ(fired, "");
  // 9 s + 31 s reaches exactly 40 s, so a timer fires at its time, not only after it.
  clock.advance(31s);
  EXPECT_EQ(fired, "EL");
  EXPECT_FALSE(late->stop()) << "already fired";
  clock.advance(100s);
  EXPECT_EQ(fired, "EL") << "one-shot";
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SystemClock, FiresOnce) {
  auto clock = systemClock();
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;
  auto t = clock->after(1ms, [&] {
    std::lock_guard lock(mu);
    ++fired;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The predicate also covers a callback that ran before this wait began.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired == 1; }));
  EXPECT_FALSE(t->stop());
}

}  // namespace
}  // namespace nolt::base
