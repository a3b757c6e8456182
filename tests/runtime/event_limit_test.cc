// Rate limits per severity digit, on an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/packet/event.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_files.h"

namespace {

class EventLimitTest : public ::testing::Test {
 protected:
  FakeClock clock{2000000000};
  std::string note;

  void SetUp() override { event_rate_limit_reset(); }
  void TearDown() override { event_rate_limit_reset(); }

  // One message; the note it got is kept in note.
  int send(const char* message, const char* name = nullptr) {
    char buf[256] = "stale";
    const int r = event_rate_limit(message, buf, sizeof buf, name);
    note = buf;
    return r;
  }
  // n messages; the number that passed.
  int send_n(int n, const char* message) {
    int passed = 0;
    for (int i = 0; i < n; i++) passed += send(message);
    return passed;
  }
};

const char* const kReached2 =
    " [log limit for level 2 reached with 20 messages in the last second -- suppressing temporarily]";

TEST_F(EventLimitTest, TwentyASecondAtLevelTwo) {
  EXPECT_EQ(send_n(19, "226 x"), 19);
  EXPECT_EQ(note, "");
  EXPECT_EQ(send("226 x"), 1);
  EXPECT_EQ(note, kReached2);
  EXPECT_EQ(send_n(5, "226 x"), 0);
  EXPECT_EQ(note, "");
  clock.advance(1);
  EXPECT_EQ(send("226 x"), 1);
  EXPECT_EQ(note, " [5 log messages at level 2 suppressed]");
  EXPECT_EQ(send("226 x"), 1);
  EXPECT_EQ(note, "");
  // A window that stayed within its limit ends without a note.
  clock.advance(1);
  EXPECT_EQ(send("226 x"), 1);
  EXPECT_EQ(note, "");
}

TEST_F(EventLimitTest, NamedSource) {
  for (int i = 0; i < 19; i++) send("1 x", "kernel");
  EXPECT_EQ(send("1 x", "kernel"), 1);
  EXPECT_EQ(note,
            " [kernel log limit for level 1 reached with 20 messages in the last second -- suppressing "
            "temporarily]");
  EXPECT_EQ(send("1 x", "kernel"), 0);
  clock.advance(1);
  EXPECT_EQ(send("1 x", "kernel"), 1);
  EXPECT_EQ(note, " [1 kernel log messages at level 1 suppressed]");
}

TEST_F(EventLimitTest, OtherDigitsAreNotLimitedByDefault) {
  for (const char* m : {"301 x", "4", "5 x", "6 x", "7 x", "8 x", "0 x", "9 x", "x", "", "%s"})
    EXPECT_EQ(send_n(1000, m), 1000) << m;
  EXPECT_EQ(event_rate_limit(nullptr, nullptr, 0, nullptr), 1);
}

TEST_F(EventLimitTest, MinuteWindow) {
  // 10 a second stays below the second's limit; the minute fills after 20 s.
  for (int s = 0; s < 20; s++, clock.advance(1)) ASSERT_EQ(send_n(10, "1 x"), 10) << s;
  EXPECT_EQ(
      note,
      " [log limit for level 1 reached with 200 messages in the last minute -- suppressing temporarily]");
  for (int s = 20; s < 60; s++, clock.advance(1)) ASSERT_EQ(send("1 x"), 0) << s;
  EXPECT_EQ(send("1 x"), 1);
  EXPECT_EQ(note, " [40 log messages at level 1 suppressed]");
}

TEST_F(EventLimitTest, HourWindow) {
  event_rate_limit_set(2, 5, 10, 20);
  // Two minutes of 10 messages: the 20th message fills the hour as well
  // as its minute, and the hour's note is the one kept.
  for (int m = 0; m < 2; m++) {
    for (int s = 0; s < 2; s++, clock.advance(1)) ASSERT_EQ(send_n(5, "2 x"), 5);
    clock.advance(58);
  }
  EXPECT_EQ(note,
            " [log limit for level 2 reached with 20 messages in the last hour -- suppressing temporarily]");
  for (int m = 2; m < 60; m++, clock.advance(60)) ASSERT_EQ(send("2 x"), 0) << m;
  clock.set(2000000000 + 3600);
  EXPECT_EQ(send("2 x"), 1);
  EXPECT_EQ(note, " [58 log messages at level 2 suppressed]");
}

// A window without a limit holds nothing back: a level limited per second
// only is limited per second only.
TEST_F(EventLimitTest, WindowWithoutLimitCountsNothing) {
  event_rate_limit_set(3, 5, 0, 0);
  for (int s = 0; s < 3; s++, clock.advance(1)) {
    EXPECT_EQ(send_n(5, "343 x"), 5) << s;
    EXPECT_EQ(send("343 x"), 0) << s;
  }
  // No second limit: no limit at all.
  event_rate_limit_set(4, 0, 3, 0);
  EXPECT_EQ(send_n(100, "401 x"), 100);
}

// A clock set back does not hold messages back until it catches up.
TEST_F(EventLimitTest, ClockSetBack) {
  EXPECT_EQ(send_n(25, "2 x"), 20);
  clock.set(2000000000 - 3600);
  EXPECT_EQ(send("2 x"), 1);
  EXPECT_EQ(note, " [5 log messages at level 2 suppressed]");
}

// The counters are shared by every thread: within one second exactly the
// limit passes, however the threads interleave.
TEST_F(EventLimitTest, SharedByThreads) {
  std::atomic<int> passed{0}, reached{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; i++) {
        char buf[256];
        passed += event_rate_limit("2 x", buf, sizeof buf, nullptr);
        if (std::string(buf) == kReached2) reached++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 20);
  EXPECT_EQ(reached.load(), 1);
  clock.advance(1);
  EXPECT_EQ(send("2 x"), 1);
  EXPECT_EQ(note, " [380 log messages at level 2 suppressed]");
}

TEST_F(EventLimitTest, LimitsFromTheConfiguration) {
  replace_file(test_config_dir() + "/config.cf",
               "quorlind.level3.per_second=2\nquorlind.level1.per_minute=3\nquorlind.level8.per_second=1\n");
  clock.advance(16);
  event_settings_load();
  EXPECT_EQ(send_n(5, "3 x"), 2);
  EXPECT_EQ(send_n(5, "1 x"), 3);
  EXPECT_EQ(send_n(5, "8 x"), 5);
  EXPECT_EQ(send_n(25, "2 x"), 20);
  retire_file(test_config_dir() + "/config.cf");
  clock.advance(16);
  event_settings_load();
}

}  // namespace
