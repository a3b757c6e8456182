// Object pool on the single-threaded back end, where every trylock
// succeeds: only the pool's own in-use flag keeps an object in use from
// being handed out again.
#include <gtest/gtest.h>

#include "runtime/container/obj_pool.h"

namespace {

TEST(ObjPoolSingle, ObjectInUseIsNotHandedOutAgain) {
  obj_pool pool{};
  const obj_pool_limits limits{4, 2};
  int* a = static_cast<int*>(obj_pool_create(&pool, sizeof(int), nullptr, limits));
  int* b = static_cast<int*>(obj_pool_create(&pool, sizeof(int), nullptr, limits));
  *a = 1;
  *b = 2;
  obj_pool_return(a);
  // The search starts at b, which is still in use.
  int* taken = static_cast<int*>(obj_pool_take(&pool));
  EXPECT_EQ(taken, a);
  EXPECT_EQ(obj_pool_take(&pool), nullptr);
  EXPECT_EQ(pool.in_use, 2);

  obj_pool_return(b);
  obj_pool_return(a);
  EXPECT_EQ(pool.total, 2);
  EXPECT_EQ(obj_pool_take(&pool), b);
  EXPECT_EQ(obj_pool_take(&pool), a);
  obj_pool_discard(a);
  obj_pool_discard(b);
  EXPECT_EQ(pool.total, 0);
}

}  // namespace
