// Padlocks: lock-order warnings under checking, precedence limits, release
// of a padlock nobody holds, the per-thread mask and the scoped guard.
#include "runtime/thread/padlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// bit belongs to the padlock being taken; mask is what the thread held before, without that bit.
std::string order_text(uint32_t bit, uint32_t mask, const char* where) {
  char buf[256];
  snprintf(buf, sizeof buf,
           "301 Internal warning: attempt to get synchronization lock at priority 0x%x while higher priority "
           "lock held at priority 0x%x (padlock_grab: caller id string \"%s\").",
           bit, mask, where);
  return buf;
}

// where is the caller's file and line joined by a blank, as the padlock code reports them.
std::string release_text(const char* where) {
  return std::string(
             "401 Internal error: attempt to release a lock that is not held. Deadlock may result. "
             "(padlock_release, caller id string: \"") +
         where + "\")";
}

// Two padlocks of the given precedences.
struct padlock_pair : ::testing::Test {
  padlock a{}, b{};
  void init(int pa, int pb, int checking) {
    ASSERT_EQ(padlock_init(&a, pa, checking), 0);
    ASSERT_EQ(padlock_init(&b, pb, checking), 0);
  }
  // The mask belongs to the thread, not to a padlock. A bit left behind by one case would stay for
  // later cases on this thread and cause warnings there, so it is checked after each one.
  void TearDown() override {
    padlock_destroy(&a);
    padlock_destroy(&b);
    EXPECT_EQ(padlock_thread_mask(), 0u);
  }
};

TEST_F(padlock_pair, IncreasingOrderIsSilent) {
  LogCapture cap;
  init(PADLOCK_DISPATCH, PADLOCK_CONNECTION, 1);
  padlock_grab(&a, "dispatch.cc", 10);
  // A padlock's bit is 1 shifted left by its precedence: 0x20 is 1 << 5 for the dispatch lock and
  // 0x80 is 1 << 7 for the connection. Taking the higher one second is the right order and gives
  // 0x20 + 0x80 = 0xa0.
  EXPECT_EQ(padlock_thread_mask(), 0x20u);
  padlock_grab(&b, "vconn.cc", 11);
  EXPECT_EQ(padlock_thread_mask(), 0xa0u);
  padlock_release(&b, "vconn.cc", 12);
  padlock_release(&a, "dispatch.cc", 13);
  EXPECT_TRUE(cap.texts().empty()) << cap.dump();
}

TEST_F(padlock_pair, DecreasingOrderWarnsOnceWithBitMaskAndCaller) {
  LogCapture cap;
  init(PADLOCK_CONNECTION, PADLOCK_DISPATCH, 1);
  padlock_grab(&a, "vconn.cc", 20);
  // The thread holds 0x80 and asks for 0x20, which is lower. The warning does not refuse the lock:
  // the grab goes on, and both padlocks must be released as usual.
  padlock_grab(&b, "dispatch.cc", 21);
  EXPECT_EQ(padlock_thread_mask(), 0xa0u);  // the bit is added all the same
  padlock_release(&b, "dispatch.cc", 22);
  padlock_release(&a, "vconn.cc", 23);
  EXPECT_EQ(cap.texts(), std::vector<std::string>{order_text(0x20, 0x80, "dispatch.cc 21")});
}

TEST_F(padlock_pair, EqualPrecedencesWarnAndANullFileIsUnknown) {
  LogCapture cap;
  init(PADLOCK_CONNECTION, PADLOCK_CONNECTION, 1);
  padlock_grab(&a, "vconn.cc", 30);
  // The same bit is already in the mask, so two padlocks of one precedence have no order between
  // them and are reported like a wrong order. Their shared bit must be gone once both are
  // released, as TearDown checks.
  padlock_grab(&b, nullptr, 31);
  padlock_release(&b, nullptr, 32);
  padlock_release(&a, nullptr, 33);
  EXPECT_EQ(cap.texts(), std::vector<std::string>{order_text(0x80, 0x80, "unknown 31")});
}

TEST_F(padlock_pair, CheckingOffNeverWarnsAndKeepsTheMaskEmpty) {
  LogCapture cap;
  init(PADLOCK_CONNECTION, PADLOCK_CONNECTION, 0);
  // A third padlock, lower than the other two. It is local, so this test destroys it itself; the
  // fixture knows only a and b.
  padlock c{};
  ASSERT_EQ(padlock_init(&c, PADLOCK_LISTENER, 0), 0);
  padlock_grab(&a, "vconn.cc", 40);
  padlock_grab(&b, "vconn.cc", 41);     // equal
  padlock_grab(&c, "listener.cc", 42);  // lower
  EXPECT_EQ(padlock_thread_mask(), 0u);
  padlock_release(&c, "listener.cc", 43);
  padlock_release(&b, "vconn.cc", 44);
  padlock_release(&a, "vconn.cc", 45);
  EXPECT_EQ(padlock_thread_mask(), 0u);
  EXPECT_TRUE(cap.texts().empty()) << cap.dump();
  padlock_destroy(&c);
}

TEST_F(padlock_pair, MasksBelongToTheirThreads) {
  LogCapture cap;
  init(PADLOCK_CONNECTION, PADLOCK_DISPATCH, 1);
  padlock_grab(&a, "vconn.cc", 50);
  // Starts at 1 so that the 0 expected below can only have been written by the thread. The join
  // comes before the read, so no lock is needed for it.
  uint32_t other_mask = 1;
  std::thread([&] {
    other_mask = padlock_thread_mask();
    // Taking b while a is held would warn on one thread, as
    // DecreasingOrderWarnsOnceWithBitMaskAndCaller shows. Here a is held by the main thread, and
    // only the caller's own mask is compared.
    padlock_grab(&b, "dispatch.cc", 51);  // this thread holds nothing else
    padlock_release(&b, "dispatch.cc", 52);
  }).join();
  padlock_release(&a, "vconn.cc", 53);
  EXPECT_EQ(other_mask, 0u);
  EXPECT_TRUE(cap.texts().empty()) << cap.dump();
}

TEST(Padlock, PrecedenceOutsideOneToThirtyOneIsReportedAndClamped) {
  // A value out of range still gives a usable padlock and a return of 0. The value 0 is raised to
  // 1, bit 0x2; 32 and 40 are lowered to 31, bit 0x80000000, and -3 ends up at 31 as well.
  const struct {
    int given;
    uint32_t bit;
    bool reported;
  } cases[] = {
      {1, 0x2, false}, {31, 0x80000000u, false}, {40, 0x80000000u, true},
      {0, 0x2, true},  {-3, 0x80000000u, true},  {32, 0x80000000u, true},
  };
  for (const auto& c : cases) {
    // Names the precedence in any failure, since all cases share the same checks.
    SCOPED_TRACE(c.given);
    LogCapture cap;
    padlock lk{};
    EXPECT_EQ(padlock_init(&lk, c.given, 1), 0);
    EXPECT_EQ(lk.bit, c.bit);
    std::vector<std::string> want;
    if (c.reported)
      want.push_back("401 Internal error: padlock_init called with invalid lock precedence " +
                     std::to_string(c.given) + ". Must be between 1 and 31");
    EXPECT_EQ(cap.texts(), want);
    padlock_destroy(&lk);
  }
}

TEST(Padlock, ReleaseCountsAndADoubleReleaseIsReportedAndHarmless) {
  LogCapture cap;
  padlock lk{};
  ASSERT_EQ(padlock_init(&lk, PADLOCK_PORTS, 1), 0);
  EXPECT_EQ(lk.spare, nullptr);
  padlock_grab(&lk, "ports.cc", 60);
  EXPECT_EQ(lk.held, 1);
  EXPECT_EQ(padlock_release(&lk, "ports.cc", 61), 1);
  // The return value is the number of real releases so far. The refused one does not count, so it
  // gives 1 again, and the next proper release gives 2.
  EXPECT_EQ(padlock_release(&lk, "ports.cc", 62), 1);
  EXPECT_EQ(cap.texts(), std::vector<std::string>{release_text("ports.cc 62")});
  EXPECT_EQ(padlock_thread_mask(), 0u);

  // The mutex stayed balanced: it can be taken again, without a count warning.
  cap.clear();
  padlock_grab(&lk, "ports.cc", 63);
  // Had the refused release unlocked the mutex, the count would be one too low here.
  EXPECT_EQ(lk.mutex.lock_count, 1);
  EXPECT_EQ(padlock_release(&lk, "ports.cc", 64), 2);
  EXPECT_TRUE(cap.texts().empty()) << cap.dump();
  padlock_destroy(&lk);
}

TEST(Padlock, ZeroedPadlockIsAPlainLock) {
  LogCapture cap;
  padlock low{}, zero{};
  ASSERT_EQ(padlock_init(&low, PADLOCK_GLOBAL_TIMER, 1), 0);
  padlock_grab(&low, "timer.cc", 70);
  // Its bit is 0, so it neither counts as lower than the 0x400 already held nor adds anything to
  // the mask. It still locks and counts its releases, without padlock_init having been called.
  padlock_grab(&zero, "any.cc", 71);  // no precedence: never checked
  EXPECT_EQ(padlock_thread_mask(), 0x400u);
  EXPECT_EQ(padlock_release(&zero, "any.cc", 72), 1);
  padlock_release(&low, "timer.cc", 73);
  EXPECT_TRUE(cap.texts().empty()) << cap.dump();
  padlock_destroy(&low);
}

TEST(Padlock, GuardNamesItsPlaceAndReleasesAtScopeEnd) {
  LogCapture cap;
  padlock conn{}, dispatch{};
  ASSERT_EQ(padlock_init(&conn, PADLOCK_CONNECTION, 1), 0);
  ASSERT_EQ(padlock_init(&dispatch, PADLOCK_DISPATCH, 1), 0);
  int line = 0;
  {
    padlock_guard outer(conn);
    // The expected warning names the line of the guard that follows, so that declaration has to
    // stay on the very next line: even a comment put between the two would make the number wrong.
    line = __LINE__ + 1;
    padlock_guard inner(dispatch);
    EXPECT_EQ(padlock_thread_mask(), 0xa0u);
  }
  // Guards end in reverse order of declaration, so dispatch is released before conn, and both bits
  // have left the mask.
  EXPECT_EQ(padlock_thread_mask(), 0u);
  EXPECT_EQ(conn.release_count, 1);
  EXPECT_EQ(dispatch.release_count, 1);
  const std::string where = std::string(__FILE__) + " " + std::to_string(line);
  EXPECT_EQ(cap.texts(), std::vector<std::string>{order_text(0x20, 0x80, where.c_str())});
  padlock_destroy(&conn);
  padlock_destroy(&dispatch);
}

// A guard given up early is not released again at the end of its scope;
// one taken again is.  Neither warns.
TEST(Padlock, GuardUnlocksEarlyAndRelocks) {
  LogCapture cap;
  padlock dispatch{};
  ASSERT_EQ(padlock_init(&dispatch, PADLOCK_DISPATCH, 1), 0);
  {
    padlock_guard g(dispatch);
    EXPECT_TRUE(g.owns_lock());
    g.unlock();
    EXPECT_FALSE(g.owns_lock());
    EXPECT_EQ(padlock_thread_mask(), 0u);
    // The early unlock is a full release: it counts, and it clears the bit from the mask before
    // the scope ends.
    EXPECT_EQ(dispatch.release_count, 1);
  }
  EXPECT_EQ(dispatch.release_count, 1) << "not released twice";
  {
    padlock_guard g(dispatch);
    g.unlock();
    g.lock();
    EXPECT_TRUE(g.owns_lock());
    EXPECT_EQ(padlock_thread_mask(), 0x20u);
  }
  // One from the first block and two from the second, its early unlock and the release at the end
  // of its scope.
  EXPECT_EQ(dispatch.release_count, 3);
  EXPECT_EQ(padlock_thread_mask(), 0u);
  EXPECT_TRUE(cap.texts().empty()) << cap.dump();
  padlock_destroy(&dispatch);
}

// Eight threads take the engine's locks in order, over and over; under
// ThreadSanitizer this also checks the held flag, counter and mask.
TEST(Padlock, EightThreadsInOrderStayExclusiveAndSilent) {
  // Both modes are run: locking has to be exclusive with checking off as well, and with it on this
  // order must not produce a warning.
  for (int checking : {0, 1}) {
    SCOPED_TRACE(checking);
    LogCapture cap;
    padlock list{}, conn{};
    ASSERT_EQ(padlock_init(&list, PADLOCK_CONNECTION_LIST, checking), 0);
    ASSERT_EQ(padlock_init(&conn, PADLOCK_CONNECTION, checking), 0);
    // Plain variables on purpose: only the padlocks protect them. A lost increment would show up
    // as a total below the expected one.
    long in_list = 0, in_conn = 0;
    // Holds the threads back until all eight exist, so that they compete for the locks and do not
    // run one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
          padlock_guard l(list);
          ++in_list;
          // Odd values of i only, so 1000 of the 2000 rounds in each thread also take conn while
          // list is held. This is the increasing order, and with it no two threads can wait for
          // each other.
          if (i % 2) {
            padlock_guard c(conn);
            ++in_conn;
          }
        }
      });
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(in_list, 8 * 2000);
    EXPECT_EQ(in_conn, 8 * 1000);
    // Each guard gives exactly one release, and the mutex below must be back at 0 once all threads
    // have been joined.
    EXPECT_EQ(list.release_count, 8 * 2000);
    EXPECT_EQ(list.mutex.lock_count, 0);
    EXPECT_TRUE(cap.texts().empty()) << cap.dump();
    padlock_destroy(&list);
    padlock_destroy(&conn);
  }
}

}  // namespace
