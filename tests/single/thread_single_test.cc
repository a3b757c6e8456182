// The single-threaded back end: locks always succeed at once, so a second
// lock of a held rmutex goes through and is reported; keys keep their limits.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/thread/thread.h"
#include "tests/support/log_capture.h"

namespace {

// The second lock finds the count at 1, which is the number the warning carries, and then raises
// it to 2. Two unlocks are therefore needed to bring it back to 0.
TEST(SingleThreaded, DoubleLockSucceedsAndWarnsWithCountOne) {
  LogCapture cap;
  rmutex m{};
  EXPECT_EQ(rmutex_lock(&m), 0);
  EXPECT_EQ(rmutex_lock(&m), 0);
  char want[128];
  snprintf(want, sizeof want, "401 Internal error: mutex lock (%p) taken when lock count=1",
           static_cast<void*>(&m));
  EXPECT_EQ(cap.texts(), std::vector<std::string>{want});
  EXPECT_EQ(m.lock_count, 2);
  rmutex_unlock(&m);  // reports count=2, as the threads back end would
  rmutex_unlock(&m);
  EXPECT_EQ(m.lock_count, 0);
  EXPECT_EQ(cap.count("released when lock count=2"), 1u) << cap.dump();
}

TEST(SingleThreaded, ConditionWaitReturnsAtOnceWithTheCountKept) {
  rmutex m{};
  rcond c{};
  rmutex_lock(&m);
  // There is no second thread to signal the condition, so a wait that blocked would hang the test
  // here.
  rcond_wait(&c, &m);
  EXPECT_EQ(m.lock_count, 1);
  EXPECT_EQ(c.flags & 1, 1);
  rcond_signal(&c);
  rmutex_unlock(&m);
}

TEST(SingleThreaded, TrylockOfHeldMutexSucceeds) {
  rmutex m{};
  ASSERT_EQ(rmutex_lock(&m), 0);
  // A 0 here does not show that the mutex was free, so code on this back end cannot use a trylock
  // to find out whether something is in use.
  EXPECT_EQ(rmutex_trylock(&m), 0);
}

TEST(SingleThreaded, ThreadCreateRefuses) {
  LogCapture cap;
  // Static, because a lambda passed as a plain function pointer cannot capture a local.
  static bool ran = false;
  // Cleared first, so that the ENOSYS checked below can only come from this call.
  errno = 0;
  EXPECT_EQ(thread_create(
                [](void*) -> void* {
                  ran = true;
                  return nullptr;
                },
                nullptr, 0),
            0u);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_FALSE(ran);
  EXPECT_EQ(cap.texts(), std::vector<std::string>{std::string("401 Internal error: cannot create thread (") +
                                                  strerror(ENOSYS) + ")"});
}

TEST(SingleThreaded, KeyTableLimits) {
  thread_key keys[1024];
  unsigned made = 0;
  // Other modules may already hold keys; fill every remaining slot.
  for (; made < 1024; ++made)
    if (thread_key_create(&keys[made], nullptr) != 0) break;
  thread_key extra;
  EXPECT_EQ(thread_key_create(&extra, nullptr), EAGAIN);
  // The steps below use keys[5], so enough slots must have been free.
  ASSERT_GT(made, 6u);
  thread_key k5 = keys[5];
  thread_setspecific(k5, &made);
  EXPECT_EQ(thread_key_delete(k5), 0);
  EXPECT_EQ(thread_key_delete(k5), EINVAL);
  EXPECT_EQ(thread_getspecific(k5), &made);  // the value stays after delete
  thread_key again;
  EXPECT_EQ(thread_key_create(&again, nullptr), 0);
  // The table was full until k5 was deleted, so its slot is the one that creation can give out.
  EXPECT_EQ(again, k5);                           // lowest free slot
  EXPECT_EQ(thread_getspecific(again), nullptr);  // creation clears the value
  // Valid keys run from 0 to 1023, so 1024 is the first value out of range.
  EXPECT_EQ(thread_getspecific(1024), nullptr);
  EXPECT_EQ(thread_setspecific(1024, &made), EINVAL);
  EXPECT_EQ(thread_key_delete(1024), EINVAL);
  // Gives the slots back for other tests in this process. The key in again equals keys[5], so this
  // loop deletes it too.
  for (unsigned i = 0; i < made; ++i) thread_key_delete(keys[i]);
}

int usr1_seen = 0;
void note_usr1(int) { usr1_seen++; }

TEST(SingleThreaded, TheOneThreadIsTheOnlyOneAliveAndSignalled) {
  EXPECT_EQ(thread_alive(thread_self()), 1);
  EXPECT_EQ(thread_alive(0), 0);
  EXPECT_EQ(thread_alive(thread_self() + 1), 0);
  // The handler must be in place before the signal is sent, since the default action of SIGUSR1
  // ends the process.
  signal(SIGUSR1, note_usr1);
  EXPECT_EQ(thread_signal(thread_self(), SIGUSR1), 0);
  EXPECT_EQ(usr1_seen, 1);
  errno = 0;
  EXPECT_EQ(thread_signal(thread_self() + 1, SIGUSR1), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(usr1_seen, 1);
  signal(SIGUSR1, SIG_DFL);
}

}  // namespace
