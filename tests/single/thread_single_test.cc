// The single-threaded back end: locks always succeed at once, so a second
// lock of a held rmutex goes through and is reported; keys keep their limits.
#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/thread.h"
#include "tests/support/log_capture.h"

namespace {

TEST(SingleThreaded, DoubleLockSucceedsAndWarnsWithCountOne) {
  LogCapture cap;
  rmutex m{};
  EXPECT_EQ(rmutex_lock(&m), 0);
  EXPECT_EQ(rmutex_lock(&m), 0);
  EXPECT_EQ(cap.count("taken when lock count=1"), 1u) << cap.dump();
  rmutex_unlock(&m);
  rmutex_unlock(&m);
}

TEST(SingleThreaded, TrylockOfHeldMutexSucceeds) {
  rmutex m{};
  ASSERT_EQ(rmutex_lock(&m), 0);
  EXPECT_EQ(rmutex_trylock(&m), 0);
}

TEST(SingleThreaded, ThreadCreateRefuses) {
  LogCapture cap;
  EXPECT_EQ(thread_create([](void*) -> void* { return nullptr; }, nullptr, 0), 0u);
  EXPECT_NE(errno, 0);
  EXPECT_TRUE(cap.contains("401 Internal error: cannot create thread ("));
}

TEST(SingleThreaded, KeyTableLimits) {
  thread_key keys[1024];
  unsigned made = 0;
  // Other modules may already hold keys; fill every remaining slot.
  for (; made < 1024; ++made)
    if (thread_key_create(&keys[made], nullptr) != 0) break;
  thread_key extra;
  EXPECT_EQ(thread_key_create(&extra, nullptr), EAGAIN);
  ASSERT_GT(made, 6u);
  thread_key k5 = keys[5];
  thread_setspecific(k5, &made);
  EXPECT_EQ(thread_key_delete(k5), 0);
  EXPECT_EQ(thread_key_delete(k5), EINVAL);
  EXPECT_EQ(thread_getspecific(k5), &made);  // the value stays after delete
  thread_key again;
  EXPECT_EQ(thread_key_create(&again, nullptr), 0);
  EXPECT_EQ(again, k5);  // lowest free slot
  EXPECT_EQ(thread_getspecific(1024), nullptr);
  EXPECT_EQ(thread_setspecific(1024, &made), EINVAL);
  EXPECT_EQ(thread_key_delete(1024), EINVAL);
  for (unsigned i = 0; i < made; ++i) thread_key_delete(keys[i]);
}

}  // namespace
