// Object pool: a model of the list, the cursor and the counts checked
// against the pool over a long random run, the edge cases, and exclusive
// use from many threads.
#include "runtime/container/obj_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

// The pool hands out zeroed memory and no constructor runs, so id and holders start at 0. Real ids
// start at 1, which leaves 0 free to mean no object.
struct item {
  int id;
  std::atomic<int> holders;
  char payload[40];
};

// A global because the destroy callback receives only the object. SetUp empties it for each case,
// and its order is the order of destruction.
std::vector<int> destroyed;
void record_destroyed(void* object) { destroyed.push_back(static_cast<item*>(object)->id); }

// The order is max_entries, then max_free: at most two free objects are kept on return.
constexpr obj_pool_limits kLimits{4, 2};

class ObjPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { destroyed.clear(); }

  // Destroys what a case left in the pool: every free object is taken, then
  // every object not yet destroyed is discarded.
  void TearDown() override {
    // Taking without giving back puts every free object in use. That has to come first, because
    // the pool refuses to discard a free object.
    while (obj_pool_take(&pool)) {
    }
    // Objects in destroyed are skipped by id, since their pointers in made no longer point to
    // anything usable.
    for (auto [id, it] : made)
      if (std::find(destroyed.begin(), destroyed.end(), id) == destroyed.end()) obj_pool_discard(it);
    EXPECT_EQ(pool.total, 0);
  }

  // Zeroed is the valid empty state; the limits arrive with the first obj_pool_create.
  obj_pool pool{};
  int next_id = 1;
  std::map<int, item*> made;

  // The new object comes back already in use, so the caller owes a return or a discard. limits
  // matters only for the first creation in a pool.
  item* create(const obj_pool_limits& limits = kLimits) {
    auto* it = static_cast<item*>(obj_pool_create(&pool, sizeof(item), record_destroyed, limits));
    EXPECT_NE(it, nullptr);
    EXPECT_EQ(it->id, 0) << "zeroed";
    it->id = next_id++;
    made[it->id] = it;
    return it;
  }
  int take_id() {
    auto* it = static_cast<item*>(obj_pool_take(&pool));
    return it ? it->id : 0;
  }
};

// What the pool should do: the list newest first, the cursor, the objects
// in use.
struct pool_model {
  std::vector<int> list;
  std::set<int> in_use;
  // Holds the id of the object where the next search starts, not a position, so objects put in
  // front of it do not shift it.
  int cursor = 0;  // id; 0: the head
  size_t max_free;
  std::vector<int> destroyed;

  // Searches from the cursor to the end, then from the head up to the cursor. With list 3, 2, 1,
  // cursor 2 and 2 in use, it finds 1; that is the last one, so the cursor becomes 0 and the next
  // search starts at the head.
  int take() {
    if (in_use.size() >= list.size()) return 0;
    const size_t start = cursor ? std::find(list.begin(), list.end(), cursor) - list.begin() : 0;
    size_t found = list.size();
    for (size_t i = start; i < list.size() && found == list.size(); ++i)
      if (!in_use.count(list[i])) found = i;
    for (size_t i = 0; i < start && found == list.size(); ++i)
      if (!in_use.count(list[i])) found = i;
    if (found == list.size()) return 0;
    in_use.insert(list[found]);
    cursor = found + 1 < list.size() ? list[found + 1] : 0;
    return list[found];
  }
  // A new object goes to the front, in use, and leaves the cursor alone. There is no upper bound
  // here: max_entries does not stop a creation.
  void create(int id) {
    list.insert(list.begin(), id);
    in_use.insert(id);
  }
  void give_back(int id, bool discard) {
    // Removed first, so that the count of free objects below includes this one. With max_free 3
    // and three others already free, the difference is 4 and the object being returned is the one
    // destroyed, not an older one.
    in_use.erase(id);
    if (!discard && list.size() - in_use.size() <= max_free) return;
    list.erase(std::find(list.begin(), list.end(), id));
    // The cursor may not name an object that is gone; the search falls back to the head.
    if (cursor == id) cursor = 0;
    destroyed.push_back(id);
  }
};

TEST_F(ObjPoolTest, AgreesWithTheModel) {
  pool_model model;
  model.max_free = 3;
  // A constant seed gives the same steps on every run, so a step number in a failure message can
  // be reproduced.
  std::mt19937 rng(12345);
  std::vector<item*> held;
  for (int step = 0; step < 5000; ++step) {
    const unsigned op = rng() % 10;
    // Half of the steps take, four in ten return and one in ten discards. With nothing held, any
    // step takes.
    if (op < 5 || held.empty()) {
      const int expected = model.take();
      auto* it = static_cast<item*>(obj_pool_take(&pool));
      ASSERT_EQ(it ? it->id : 0, expected) << "step " << step;
      if (!it) {
        // The second limit has to equal model.max_free, or the two would disagree on which returns
        // destroy.
        it = create({4, 3});
        model.create(it->id);
      }
      held.push_back(it);
    } else {
      const size_t k = rng() % held.size();
      item* it = held[k];
      held.erase(held.begin() + k);
      const bool discard = op == 9;
      // The model goes first because it reads it->id, and the pool call after it may destroy the
      // object.
      model.give_back(it->id, discard);
      discard ? obj_pool_discard(it) : obj_pool_return(it);
    }
    ASSERT_EQ(pool.total, static_cast<int32_t>(model.list.size())) << "step " << step;
    ASSERT_EQ(pool.in_use, static_cast<int32_t>(model.in_use.size())) << "step " << step;
    ASSERT_EQ(destroyed, model.destroyed) << "step " << step;
  }
  for (item* it : held) obj_pool_discard(it);
  while (void* o = obj_pool_take(&pool)) obj_pool_discard(o);
  EXPECT_EQ(pool.total, 0);
  EXPECT_EQ(pool.list, nullptr);
}

TEST_F(ObjPoolTest, NewPoolHasNothingToTake) {
  EXPECT_EQ(obj_pool_take(&pool), nullptr);
  item* a = create();
  EXPECT_EQ(obj_pool_take(&pool), nullptr) << "the only object is in use";
  obj_pool_discard(a);
}

TEST_F(ObjPoolTest, SurplusFreeObjectsAreDestroyedOnReturn) {
  item* a = create();
  item* b = create();
  item* c = create();
  EXPECT_EQ(pool.max_free, 2);
  EXPECT_EQ(pool.max_entries, 4);
  obj_pool_return(a);
  obj_pool_return(b);
  EXPECT_EQ(pool.total, 3) << "two free objects are kept";
  EXPECT_TRUE(destroyed.empty());
  // Objects 1 and 2 are free already, so object 3 would be the third and goes at once.
  obj_pool_return(c);
  EXPECT_EQ(pool.total, 2) << "a third free one is destroyed";
  EXPECT_EQ(destroyed, std::vector<int>{3});
  while (void* o = obj_pool_take(&pool)) obj_pool_discard(o);
}

TEST_F(ObjPoolTest, DiscardAlwaysDestroys) {
  item* a = create();
  obj_pool_discard(a);
  EXPECT_EQ(pool.total, 0);
  EXPECT_EQ(pool.in_use, 0);
  EXPECT_EQ(destroyed, std::vector<int>{1});
}

TEST_F(ObjPoolTest, UseRotatesOverThePool) {
  item* a = create({9, 5});
  item* b = create({9, 5});
  item* c = create({9, 5});
  EXPECT_EQ(pool.max_free, 5);
  EXPECT_EQ(pool.max_entries, 9);
  obj_pool_return(a);
  obj_pool_return(b);
  obj_pool_return(c);
  // Newest first: c, b, a; each search starts after the last object found.
  std::vector<int> order;
  // Each object is returned before the next take, so a search from the head would give 3 every
  // time. The cursor is what makes it 3, 2, 1 and round again.
  for (int i = 0; i < 6; ++i) {
    item* it = static_cast<item*>(obj_pool_take(&pool));
    order.push_back(it->id);
    obj_pool_return(it);
  }
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 3, 2, 1}));

  // Objects in use are passed over.
  item* first = static_cast<item*>(obj_pool_take(&pool));  // c
  EXPECT_EQ(first->id, 3);
  EXPECT_EQ(take_id(), 2);
  EXPECT_EQ(take_id(), 1);
  // All three are in use, so the search wraps and finds nothing. Once the first is returned it can
  // be found again, wherever the cursor stands.
  EXPECT_EQ(take_id(), 0);
  obj_pool_return(first);
  EXPECT_EQ(take_id(), 3);
}

// The refusal is the caller's to report: the pool says so and changes
// nothing.
TEST_F(ObjPoolTest, GivingBackTwiceIsRefused) {
  item* a = create();
  item* b = create();
  EXPECT_EQ(obj_pool_return(a), 0);
  // A second return of a free object must not lower in_use again: b is still out, so it stays at 1
  // of 2. Discarding a is refused for the same reason; it would have to be taken first.
  EXPECT_EQ(obj_pool_return(a), -1);
  EXPECT_EQ(pool.in_use, 1);
  EXPECT_EQ(pool.total, 2);
  EXPECT_EQ(obj_pool_discard(b), 0);
  EXPECT_EQ(obj_pool_discard(a), -1);
  EXPECT_EQ(pool.total, 1);
  while (void* o = obj_pool_take(&pool)) obj_pool_discard(o);
}

// Only the first creation fixes the limits.
TEST_F(ObjPoolTest, TheFirstCreationFixesTheLimits) {
  EXPECT_EQ(obj_pool_sized(&pool), 0);
  item* a = create({7, 1});
  EXPECT_EQ(obj_pool_sized(&pool), 1);
  item* b = create({9, 5});
  EXPECT_EQ(pool.max_entries, 7);
  EXPECT_EQ(pool.max_free, 1);
  // With the first limits, one free object is allowed: a stays and b is destroyed. The limits 9
  // and 5 passed with b would have kept both.
  obj_pool_return(a);
  obj_pool_return(b);
  EXPECT_EQ(pool.total, 1) << "one free object kept";
  while (void* o = obj_pool_take(&pool)) obj_pool_discard(o);
}

TEST_F(ObjPoolTest, NoObjectIsHeldByTwoThreads) {
  std::atomic<int> shared_use{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, &shared_use] {
      for (int i = 0; i < 2000; ++i) {
        auto* it = static_cast<item*>(obj_pool_take(&pool));
        // Called directly, with no destroy callback, because made, next_id and destroyed are not
        // guarded against other threads. TearDown discards only what is in made, so this case must
        // empty the pool itself at the end.
        if (!it) it = static_cast<item*>(obj_pool_create(&pool, sizeof(item), nullptr, kLimits));
        // holders is 0 whenever an object lies in the pool, so any other value before the add
        // means that another thread holds it too.
        if (it->holders.fetch_add(1) != 0) shared_use.fetch_add(1);
        // A plain write, so a thread checker also sees two holders that touch the same byte.
        it->payload[i % sizeof it->payload]++;
        it->holders.fetch_sub(1);
        obj_pool_return(it);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared_use.load(), 0);
  EXPECT_EQ(pool.in_use, 0);
  EXPECT_LE(pool.total, 2);
  while (void* o = obj_pool_take(&pool)) obj_pool_discard(o);
}

}  // namespace
