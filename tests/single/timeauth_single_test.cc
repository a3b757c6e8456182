// The time-restriction cache as the daemon runs it, over the single-threaded
// lock back end: every path through it, a malformed text and an eviction
// included, leaves its lock balanced.
#include <gtest/gtest.h>

#include <string>

#include "sarnex/timeauth.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/tz_guard.h"

namespace {

TEST(TimeAuthorizeSingleThreaded, LocksStayBalanced) {
  time_cache_clear();
  TzGuard tz("UTC");
  FakeClock clock(1704110400);  // 2024-01-01 12:00:00 UTC
  LogCapture cap;
  EXPECT_EQ(time_authorize_now("monday"), 1);
  EXPECT_EQ(time_authorize_now("monday"), 1);  // same second
  EXPECT_EQ(time_authorize_now("mon"), -1);
  for (int h = 10; h < 23; ++h) time_authorize_now((std::to_string(h) + ":00").c_str());
  EXPECT_FALSE(time_cache_holds("10:00"));
  EXPECT_EQ(cap.count("mutex"), 0u) << cap.dump();
  EXPECT_EQ(cap.count("343 datetime Warning"), 1u) << cap.dump();
  time_cache_clear();
}

}  // namespace
