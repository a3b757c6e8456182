// The concurrent-login guard: a second login of the same user by the same
// scheme is refused for 60 seconds, then takes the first one over.
#include "auth/concurrent.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_clock.h"

namespace {

TEST(AuthConcurrent, SecondLoginRefusedWithinAMinuteThenTakenOver) {
  FakeClock clock(1700000000);
  int first = 0, second = 0, other = 0;
  ASSERT_EQ(auth_concurrent_enter("ALICE", "skey", &first), 0);
  EXPECT_EQ(auth_concurrent_alive(first), 0);

  clock.advance(10);
  EXPECT_EQ(auth_concurrent_enter("alice", "skey", &second), 1);  // user without case
  EXPECT_EQ(auth_concurrent_enter("alice", "SKEY", &other), 0);   // scheme exactly
  EXPECT_EQ(auth_concurrent_leave(other), 0);

  clock.advance(50);
  EXPECT_EQ(auth_concurrent_enter("alice", "skey", &second), 1);  // 60 s: still held
  clock.advance(1);
  ASSERT_EQ(auth_concurrent_enter("alice", "skey", &second), 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(auth_concurrent_alive(first), 1);
  EXPECT_EQ(auth_concurrent_alive(second), 0);
  EXPECT_EQ(auth_concurrent_leave(first), 1);
  EXPECT_EQ(auth_concurrent_leave(second), 0);
  EXPECT_EQ(auth_concurrent_alive(second), 1);
  EXPECT_EQ(auth_concurrent_leave(second), 1);
}

TEST(AuthConcurrent, EveryAttemptRaisesTheIdAndNamesAreKeptWhole) {
  FakeClock clock(1800000000);
  int a = 0, b = 0, refused = -7;
  ASSERT_EQ(auth_concurrent_enter("a-rather-long-user-name-1", "skey", &a), 0);
  // The same first 16 characters, another user.
  ASSERT_EQ(auth_concurrent_enter("a-rather-long-user-name-2", "skey", &b), 0);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(auth_concurrent_enter("a-rather-long-user-name-1", "skey", &refused), 1);
  EXPECT_EQ(refused, -7);
  int c = 0;
  ASSERT_EQ(auth_concurrent_enter("bob", "skey", &c), 0);
  EXPECT_EQ(c, b + 2);  // the refused attempt took an id too
  for (int id : {a, b, c}) EXPECT_EQ(auth_concurrent_leave(id), 0);
}

}  // namespace
