// Threads back end: lazy initialisation, the lock count and its capped
// warnings, condition waits and thread creation.
#include "runtime/thread/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread/thread_seam.h"
#include "tests/support/log_capture.h"

namespace {

// Builds the expected log line for a lock or trylock report. The address is part of the text, so a
// report about some other mutex does not match.
std::string taken_text(const rmutex* m, int count) {
  char buf[128];
  snprintf(buf, sizeof buf, "401 Internal error: mutex lock (%p) taken when lock count=%d",
           static_cast<const void*>(m), count);
  return buf;
}

std::string released_text(const rmutex* m, int count) {
  char buf[128];
  snprintf(buf, sizeof buf, "401 Internal error: mutex lock (%p) released when lock count=%d",
           static_cast<const void*>(m), count);
  return buf;
}

// Runs fn on n threads that all start together.
void run_together(int n, const std::function<void(int)>& fn) {
  // The threads spin on go until the last one has been created, so the first cannot finish its
  // work before the others exist. fn and go are captured by reference, which holds because the
  // joins come before the return.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      fn(i);
    });
  go.store(true);
  for (auto& t : threads) t.join();
}

// Counts lazy initialisations of one rmutex.
std::atomic<const rmutex*> watched{nullptr};
std::atomic<int> watched_inits{0};
// The tap is handed the record being initialised, and comparing addresses keeps other mutexes out
// of the count. watched must be set before the tap is installed.
void count_inits(const rmutex* m) {
  if (m == watched.load()) watched_inits.fetch_add(1);
}

TEST(Rmutex, ZeroedRecordFromEightThreadsIsInitialisedOnceAndExcludes) {
  // The race is only over the first use of a record, so each round starts with a freshly zeroed
  // one and gives the eight threads another chance to collide.
  for (int round = 0; round < 20; ++round) {
    LogCapture cap;
    rmutex m;
    std::memset(&m, 0, sizeof m);
    watched.store(&m);
    watched_inits.store(0);
    thread_seam_set_init_tap(count_inits);
    // A plain long on purpose: if two threads were ever inside together, increments could be lost
    // and the total would fall short of 8 * 500 = 4,000.
    long shared = 0;  // guarded by m only
    run_together(8, [&](int) {
      for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(rmutex_lock(&m), 0);
        ++shared;
        ASSERT_EQ(rmutex_unlock(&m), 0);
      }
    });
    thread_seam_set_init_tap(nullptr);
    EXPECT_EQ(watched_inits.load(), 1);
    EXPECT_EQ(m.initialised, 1);
    EXPECT_EQ(m.lock_count, 0);
    EXPECT_EQ(shared, 8 * 500);
    EXPECT_TRUE(cap.texts().empty()) << cap.dump();
    rmutex_destroy(&m);
  }
}

TEST(Rmutex, ZeroedRecordFirstUsedByTrylockIsInitialised) {
  rmutex m{};
  watched.store(&m);
  watched_inits.store(0);
  thread_seam_set_init_tap(count_inits);
  EXPECT_EQ(rmutex_trylock(&m), 0);
  thread_seam_set_init_tap(nullptr);
  EXPECT_EQ(watched_inits.load(), 1);
  EXPECT_EQ(m.lock_count, 1);
  EXPECT_EQ(rmutex_unlock(&m), 0);
}

// The three reports of unbalanced use, each provoked once per call.  The
// count is set by hand so that the mutex itself stays balanced.
struct unbalanced_case {
  const char* name;
  void (*provoke)(rmutex* m);
  std::string (*text)(const rmutex* m);
};

const unbalanced_case kUnbalanced[] = {
    {"lock",
     [](rmutex* m) {
       // The forged 3 is what the lock finds and reports. Setting 1 before the unlock gives it the
       // count it expects, so one call of provoke logs one line and leaves the count at 0 for the
       // next.
       m->lock_count = 3;
       rmutex_lock(m);
       m->lock_count = 1;
       rmutex_unlock(m);
     },
     [](const rmutex* m) { return taken_text(m, 3); }},
    {"trylock",
     [](rmutex* m) {
       // The same steps with -2, which shows that a negative count is reported too and that
       // trylock still takes the mutex.
       m->lock_count = -2;
       ASSERT_EQ(rmutex_trylock(m), 0);
       m->lock_count = 1;
       rmutex_unlock(m);
     },
     [](const rmutex* m) { return taken_text(m, -2); }},
    {"unlock",
     [](rmutex* m) {
       rmutex_lock(m);
       // Here the count is forged while the mutex is held, so the report comes from the unlock.
       // The count is then put to 0 by hand, or the next round's lock would add a report of its
       // own.
       m->lock_count = 2;
       rmutex_unlock(m);
       m->lock_count = 0;
     },
     [](const rmutex* m) { return released_text(m, 2); }},
};

TEST(Rmutex, EachUnbalancedReportIsLoggedTwentyTimesAndTheOperationGoesOn) {
  for (const auto& c : kUnbalanced) {
    SCOPED_TRACE(c.name);
    // The warning counters outlive a single mutex, so they are reset for each case. 25
    // provocations then give 20 lines, and the last five are silent.
    thread_seam_reset_warnings();
    LogCapture cap;
    rmutex m{};
    for (int i = 0; i < 25; ++i) c.provoke(&m);
    const auto texts = cap.texts();
    ASSERT_EQ(texts.size(), 20u) << cap.dump();
    for (const auto& t : texts) EXPECT_EQ(t, c.text(&m));
    // The mutex still works after all of it.
    EXPECT_EQ(rmutex_trylock(&m), 0);
    EXPECT_EQ(m.lock_count, 1);
    rmutex_unlock(&m);
  }
}

TEST(Rmutex, TheThreeReportsKeepSeparateCounters) {
  thread_seam_reset_warnings();
  rmutex m{};
  {
    LogCapture cap;
    // This uses up the lock report's allowance inside its own capture. The outer capture below
    // then sees one round of all three kinds, of which the lock is silent and the other two still
    // log.
    for (int i = 0; i < 25; ++i) kUnbalanced[0].provoke(&m);  // lock: cap reached
    EXPECT_EQ(cap.count("taken when lock count=3"), 20u);
  }
  LogCapture cap;
  kUnbalanced[0].provoke(&m);  // silent now
  kUnbalanced[1].provoke(&m);  // trylock shares the text, not the counter
  kUnbalanced[2].provoke(&m);
  EXPECT_EQ(cap.texts(), (std::vector<std::string>{taken_text(&m, -2), released_text(&m, 2)}));
}

TEST(Rmutex, BusyTrylockIsSilentAndLeavesTheCount) {
  LogCapture cap;
  rmutex m{};
  ASSERT_EQ(rmutex_lock(&m), 0);
  int rc = 0;
  // The trylock runs on a second thread because the mutex is held by this one. The join comes
  // before rc is read, so a plain int is enough.
  std::thread([&] { rc = rmutex_trylock(&m); }).join();
  EXPECT_EQ(rc, EBUSY);
  EXPECT_EQ(m.lock_count, 1);
  EXPECT_EQ(rmutex_unlock(&m), 0);
  EXPECT_EQ(m.lock_count, 0);
  EXPECT_TRUE(cap.texts().empty()) << cap.dump();
}

TEST(Rmutex, AssertLockedReportsOnlyAFreeMutex) {
  LogCapture cap;
  rmutex m{};
  rmutex_assert_locked(&m, "conn.cc", 42);
  rmutex_lock(&m);
  rmutex_assert_locked(&m, "conn.cc", 43);
  rmutex_unlock(&m);
  char want[128];
  snprintf(want, sizeof want, "401 Internal error: mutex %p not locked at conn.cc:42",
           static_cast<void*>(&m));
  EXPECT_EQ(cap.texts(), std::vector<std::string>{want});
}

TEST(Rcond, WaitReturnsWithTheCountAtOneAndOthersLockMeanwhile) {
  LogCapture cap;
  rmutex m{};
  rcond c{};
  bool ready = false;  // guarded by m
  // A value the count would not take by itself, so the check below fails if the waiter never
  // stored what it saw.
  int count_after_wait = -100;
  std::thread waiter([&] {
    rmutex_lock(&m);
    while (!ready) rcond_wait(&c, &m);
    count_after_wait = m.lock_count;
    rmutex_unlock(&m);
  });
  // The waiter releases the mutex inside the wait; the signaller then finds
  // the count at 0 and is silent.
  rmutex_lock(&m);
  // ready is set under the mutex and the waiter tests it in a loop, so either order works. If this
  // thread comes first, the waiter finds ready true and does not wait at all; the signal then
  // reaches nobody and no harm is done.
  ready = true;
  rmutex_unlock(&m);
  rcond_signal(&c);
  waiter.join();
  EXPECT_EQ(count_after_wait, 1);
  EXPECT_EQ(m.lock_count, 0);
  // Bit 0 is expected even when the waiter did not have to wait and rcond_signal() was the one
  // call to touch c.
  EXPECT_EQ(c.flags & 1, 1);
  EXPECT_TRUE(cap.texts().empty()) << cap.dump();
}

// What a new thread finds out about itself.
struct thread_report {
  std::atomic<bool> done{false};
  int detach_state = -1;
};

// The thread asks the system about its own attributes instead of trusting what was requested. If
// that fails, detach_state keeps its -1 and the test's comparison fails. done is stored last, so
// whoever sees it true can read detach_state.
void* report_detach_state(void* arg) {
  auto* r = static_cast<thread_report*>(arg);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getdetachstate(&attr, &r->detach_state);
    pthread_attr_destroy(&attr);
  }
  r->done.store(true);
  return nullptr;
}

TEST(ThreadCreate, FlagBitThreeAloneMakesAJoinableThread) {
  const struct {
    int flags;
    int state;
  } cases[] = {
      {0, PTHREAD_CREATE_DETACHED},
      {3, PTHREAD_CREATE_DETACHED},
      {THREAD_JOINABLE, PTHREAD_CREATE_JOINABLE},
      {THREAD_JOINABLE | 3, PTHREAD_CREATE_JOINABLE},
  };
  // Static: a detached thread may still be on its way out after the test.
  static thread_report reports[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    thread_report* r = &reports[i];
    // The reports are static, so the values of an earlier run of this test in the same process
    // have to be cleared before the thread starts.
    r->done.store(false);
    r->detach_state = -1;
    SCOPED_TRACE(c.flags);
    LogCapture cap;
    // A stale error is planted to show that a successful thread_create() sets errno to 0 and does
    // not merely leave it alone.
    errno = EINVAL;
    const thread_id tid = thread_create(report_detach_state, r, c.flags);
    ASSERT_NE(tid, 0u);
    EXPECT_EQ(errno, 0);
    if (c.state == PTHREAD_CREATE_JOINABLE) {
      EXPECT_EQ(pthread_join(tid, nullptr), 0);
    } else {
      // A detached thread cannot be joined, so its report is awaited by yielding, at most 100,000
      // times.
      for (int i = 0; i < 100000 && !r->done.load(); ++i) std::this_thread::yield();
    }
    ASSERT_TRUE(r->done.load());
    EXPECT_EQ(r->detach_state, c.state);
    EXPECT_TRUE(cap.texts().empty()) << cap.dump();
  }
}

TEST(ThreadCreate, FailureReturnsZeroWithErrnoAndTheMessage) {
  LogCapture cap;
  thread_seam_set_spawn([](pthread_t*, const pthread_attr_t*, thread_start_fn, void*) { return EAGAIN; });
  errno = 0;
  const thread_id tid = thread_create(report_detach_state, nullptr, 0);
  // errno is saved at once, before the seam call and the expectations below get a chance to change
  // it.
  const int err = errno;
  thread_seam_set_spawn(nullptr);
  EXPECT_EQ(tid, 0u);
  EXPECT_EQ(err, EAGAIN);
  EXPECT_EQ(cap.texts(), std::vector<std::string>{std::string("401 Internal error: cannot create thread (") +
                                                  strerror(EAGAIN) + ")"});
}

TEST(ThreadCreate, ThreadSelfIsTheCreatedId) {
  struct {
    thread_id seen = 0;
  } r;
  const thread_id tid = thread_create(
      [](void* arg) -> void* {
        static_cast<decltype(r)*>(arg)->seen = thread_self();
        return nullptr;
      },
      &r, THREAD_JOINABLE);
  ASSERT_NE(tid, 0u);
  // The new thread writes into r on this stack. The join keeps r alive long enough and makes the
  // stored id visible here.
  ASSERT_EQ(pthread_join(tid, nullptr), 0);
  EXPECT_TRUE(pthread_equal(r.seen, tid));
}

TEST(ThreadCreate, ExitValueReachesTheJoiner) {
  const thread_id tid = thread_create(
      [](void*) -> void* {
        // The function's own return value would be null, so a joiner that receives 7 got it from
        // thread_exit().
        thread_exit(reinterpret_cast<void*>(7));
        return nullptr;
      },
      nullptr, THREAD_JOINABLE);
  void* value = nullptr;
  ASSERT_EQ(pthread_join(tid, &value), 0);
  EXPECT_EQ(value, reinterpret_cast<void*>(7));
}

// A thread that waits for its gate to open, then ends by returning or
// through thread_exit.
struct gated {
  std::atomic<bool> open{false};
  std::atomic<bool> started{false};
  bool by_exit = false;
};
void* wait_at_gate(void* arg) {
  auto* g = static_cast<gated*>(arg);
  g->started.store(true);
  while (!g->open.load()) std::this_thread::yield();
  if (g->by_exit) thread_exit(nullptr);
  return nullptr;
}

TEST(ThreadAlive, AThreadIsAliveFromItsCreationToItsEnd) {
  // Both ways of ending are tried, since a thread must be dropped from the set of live threads
  // whether it returns or calls thread_exit(). g can live on the stack because the join comes
  // before the end of the loop body.
  for (const bool by_exit : {false, true}) {
    SCOPED_TRACE(by_exit ? "thread_exit" : "return");
    gated g;
    g.by_exit = by_exit;
    const thread_id tid = thread_create(wait_at_gate, &g, THREAD_JOINABLE);
    ASSERT_NE(tid, 0u);
    EXPECT_EQ(thread_alive(tid), 1) << "alive before it has run at all";
    while (!g.started.load()) std::this_thread::yield();
    EXPECT_EQ(thread_alive(tid), 1);
    g.open.store(true);
    ASSERT_EQ(pthread_join(tid, nullptr), 0);
    EXPECT_EQ(thread_alive(tid), 0) << "ended";
  }
}

TEST(ThreadAlive, ADetachedThreadIsForgottenWhenItEnds) {
  static gated g;  // the thread may still be on its way out after the test
  const thread_id tid = thread_create(wait_at_gate, &g, 0);
  ASSERT_NE(tid, 0u);
  EXPECT_EQ(thread_alive(tid), 1);
  g.open.store(true);
  // Its end comes when it comes: wait for it (bounded).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (thread_alive(tid) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(thread_alive(tid), 0);
}

TEST(ThreadAlive, OnlyThreadsOfThreadCreateAndTheCallerCount) {
  EXPECT_EQ(thread_alive(0), 0);
  EXPECT_EQ(thread_alive(thread_self()), 1) << "the caller is alive";
  // A thread started past thread_create is not in its set.
  std::atomic<bool> stop{false};
  // 0 stands for "not stored yet": the loop below waits until the thread has put its own id here.
  // The thread then stays running until stop, so the 0 from thread_alive() cannot be due to its
  // having ended.
  std::atomic<pthread_t> other{0};
  std::thread t([&] {
    other.store(pthread_self());
    while (!stop.load()) std::this_thread::yield();
  });
  while (other.load() == 0) std::this_thread::yield();
  EXPECT_EQ(thread_alive(other.load()), 0);
  stop.store(true);
  t.join();
}

TEST(ThreadKeys, ValuesArePerThread) {
  thread_key key;
  ASSERT_EQ(thread_key_create(&key, nullptr), 0);
  int mine = 1, theirs = 2;
  ASSERT_EQ(thread_setspecific(key, &mine), 0);
  // Starts out non-null, so finding null afterwards proves that the other thread really read the
  // key and saw no value of its own. That thread then sets a value, which must leave this thread's
  // &mine in place.
  void* seen_there = &mine;
  std::thread([&] {
    seen_there = thread_getspecific(key);
    thread_setspecific(key, &theirs);
  }).join();
  EXPECT_EQ(seen_there, nullptr);
  EXPECT_EQ(thread_getspecific(key), &mine);
  EXPECT_EQ(thread_key_delete(key), 0);
}

}  // namespace
