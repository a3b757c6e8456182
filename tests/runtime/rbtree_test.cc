/*
 * Exercises the red-black tree through its public calls and by reading its nodes directly. Most
 * tests build a tree through a fixture that owns the ints, act on it, then compare the walk's
 * visits or the in-order elements with what they expect. The structural checker recurses from the
 * real root, which hangs to the right of a pseudo-root, down to a shared sentinel, and it takes no
 * lock, so no other thread may be changing the tree meanwhile. The fixture destroys its tree
 * before its ints go away.
 */
#include "runtime/container/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The stored element comes first and the key second. Subtracting two comparisons yields -1, 0 or 1
// without the overflow that a - b could have: 3 against 7 gives 0 - 1 = -1.
int compare_int(const void* node_element, const void* key) {
  const int a = *static_cast<const int*>(node_element);
  const int b = *static_cast<const int*>(key);
  return (a > b) - (a < b);
}

int value_of(const rbtree_node* n) { return *static_cast<const int*>(n->element); }

// Checks the red-black properties of the subtree at n and appends its
// elements in order; the black height, or -1 after a failure.
int check_subtree(const rbtree* t, const rbtree_node* n, std::vector<int>& out, std::string& why) {
  // The sentinel counts as one black node, so 0 and below stay free for failure and a black leaf
  // returns 2.
  if (n == t->rbtree_nil) return 1;
  if (n->colour != RBTREE_BLACK && n->colour != RBTREE_RED) {
    why = "bad colour";
    return -1;
  }
  // Children can be read without a null test because a missing child is the sentinel, whose colour
  // tree_ok has already found to be black.
  if (n->colour == RBTREE_RED && (n->left->colour == RBTREE_RED || n->right->colour == RBTREE_RED)) {
    why = "red node with a red child at " + std::to_string(value_of(n));
    return -1;
  }
  const int lh = check_subtree(t, n->left, out, why);
  if (lh < 0) return -1;
  // The left subtree is already appended, so out.back() is the in-order predecessor, even one from
  // higher up the tree. Using >= rejects duplicates as well as misplaced elements.
  if (!out.empty() && out.back() >= value_of(n)) {
    why = "order broken at " + std::to_string(value_of(n));
    return -1;
  }
  out.push_back(value_of(n));
  const int rh = check_subtree(t, n->right, out, why);
  if (rh < 0) return -1;
  if (lh != rh) {
    why = "black heights differ under " + std::to_string(value_of(n));
    return -1;
  }
  // A red node adds nothing: under a black root with two red leaves, both leaves return 1 and the
  // root returns 2.
  return lh + (n->colour == RBTREE_BLACK ? 1 : 0);
}

// Every invariant of a tree, and its elements in order.
::testing::AssertionResult tree_ok(const rbtree* t, std::vector<int>* elements = nullptr) {
  // A tree not yet created passes and leaves *elements untouched, so a caller that compares the
  // elements must hand in an empty vector.
  if (!t) return ::testing::AssertionSuccess();
  if (t->rbtree_nil->colour != RBTREE_BLACK || t->rbtree_nil->left != t->rbtree_nil ||
      t->rbtree_nil->right != t->rbtree_nil)
    return ::testing::AssertionFailure() << "sentinel changed";
  // The pseudo-root holds no element and uses only its right link, which lets the root be replaced
  // like any other child.
  if (t->pseudo_root.element || t->pseudo_root.left != t->rbtree_nil || t->pseudo_root.colour != RBTREE_BLACK)
    return ::testing::AssertionFailure() << "pseudo-root changed";
  if (t->pseudo_root.right->colour != RBTREE_BLACK) return ::testing::AssertionFailure() << "red root";
  // A nonzero count after a call has returned means that some path through it kept the lock.
  if (t->lock.lock_count != 0) return ::testing::AssertionFailure() << "lock left held";
  std::vector<int> out;
  std::string why;
  if (check_subtree(t, t->pseudo_root.right, out, why) < 0) return ::testing::AssertionFailure() << why;
  if (elements) *elements = std::move(out);
  return ::testing::AssertionSuccess();
}

struct visit {
  int value;
  int code;
  int depth;
  bool operator==(const visit&) const = default;
};

std::vector<visit> walk_of(rbtree* t) {
  std::vector<visit> v;
  // The callback is a lambda without captures, so it converts to a plain function pointer and the
  // vector travels through the void* argument.
  rbtree_walk_arg(
      t,
      [](const rbtree_node* n, int code, int depth, void* arg) {
        static_cast<std::vector<visit>*>(arg)->push_back({value_of(n), code, depth});
      },
      &v);
  return v;
}

// A tree over an array of ints that outlives it.
class RbTree : public ::testing::Test {
 protected:
  // No release callback is passed because values_ owns the ints. A test that left tree_ null is
  // covered too, since destroying a null tree does nothing.
  void TearDown() override { rbtree_destroy(&tree_, nullptr); }

  rbtree_node* insert(int v) {
    // Each int has its own allocation, so its address stays fixed while values_ grows; the tree
    // keeps that address, not a copy. A duplicate's int stays here unused by the tree.
    values_.push_back(std::make_unique<int>(v));
    return rbtree_insert(values_.back().get(), &tree_, compare_int);
  }
  rbtree_node* find(int v) { return rbtree_find(&v, &tree_, compare_int); }
  rbtree_node* remove(int v) { return rbtree_delete(&v, &tree_, compare_int); }

  rbtree* tree_ = nullptr;
  std::vector<std::unique_ptr<int>> values_;
};

TEST_F(RbTree, FirstInsertionCreatesTreeAndEqualElementReturnsFirstNode) {
  EXPECT_EQ(rbtree_insert(nullptr, nullptr, compare_int), nullptr);
  rbtree_node* first = insert(7);
  ASSERT_NE(tree_, nullptr);
  ASSERT_NE(first, nullptr);
  int* stored = static_cast<int*>(first->element);
  rbtree_node* again = insert(7);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->element, stored) << "an equal key must not be stored";
  EXPECT_EQ(walk_of(tree_), (std::vector<visit>{{7, RBTREE_LEAF, 0}}));
  EXPECT_EQ(rbtree_is_empty(&tree_), 0);
}

TEST_F(RbTree, WalkCodesOfThreeAscendingElements) {
  insert(1);
  insert(2);
  insert(3);
  // Ascending insertion would form a chain, so 2 at depth 0 shows that a rotation took place. An
  // inner node is visited three times and a leaf once: 3 + 1 + 1 = 5 calls.
  EXPECT_EQ(walk_of(tree_), (std::vector<visit>{{2, RBTREE_BEFORE, 0},
                                                {1, RBTREE_LEAF, 1},
                                                {2, RBTREE_BETWEEN, 0},
                                                {3, RBTREE_LEAF, 1},
                                                {2, RBTREE_AFTER, 0}}));
  // This callback gets no user argument, so the counter must be static, and it is reset in case
  // the test is repeated in one process.
  static int calls;
  calls = 0;
  rbtree_walk(tree_, [](const rbtree_node*, int, int) { ++calls; });
  EXPECT_EQ(calls, 5);
}

TEST_F(RbTree, WalkOfNodeWithOneChildVisitsItThreeTimes) {
  insert(1);
  insert(2);
  EXPECT_EQ(walk_of(tree_),
            (std::vector<visit>{
                {1, RBTREE_BEFORE, 0}, {1, RBTREE_BETWEEN, 0}, {2, RBTREE_LEAF, 1}, {1, RBTREE_AFTER, 0}}));
}

TEST_F(RbTree, DeletingOnlyElementReturnsPseudoRootAndEmptiesTree) {
  insert(5);
  // The result is the parent, and the root's parent is the pseudo-root, so removing the last
  // element still differs from the null returned for an absent key.
  EXPECT_EQ(remove(5), &tree_->pseudo_root);
  EXPECT_EQ(tree_->pseudo_root.right, tree_->rbtree_nil);
  EXPECT_TRUE(walk_of(tree_).empty());
  EXPECT_EQ(rbtree_is_empty(&tree_), 1);
  EXPECT_EQ(remove(5), nullptr);
}

TEST_F(RbTree, DeletingNodeWithTwoChildrenMovesPredecessorIntoIt) {
  insert(2);
  insert(1);
  insert(3);
  rbtree_node* old = find(2);
  rbtree_node* one = find(1);
  ASSERT_NE(old, nullptr);
  // Saved before the deletion, which moves this element into the node of 2 and unlinks the node
  // that one points to.
  int* one_element = static_cast<int*>(one->element);
  // The result is the parent of the node that held the key, not of the node unlinked in its place,
  // whose parent is old.
  EXPECT_EQ(remove(2), &tree_->pseudo_root);
  EXPECT_EQ(old->element, one_element);
  EXPECT_EQ(find(1), old);
  EXPECT_EQ(find(2), nullptr);
  std::vector<int> elements;
  EXPECT_TRUE(tree_ok(tree_, &elements));
  EXPECT_EQ(elements, (std::vector<int>{1, 3}));
}

TEST_F(RbTree, DeleteReturnsParentOfRemovedNode) {
  for (int v : {2, 1, 3}) insert(v);
  rbtree_node* root = find(2);
  EXPECT_EQ(remove(3), root);
  EXPECT_EQ(remove(4), nullptr);
  EXPECT_TRUE(tree_ok(tree_));
}

TEST_F(RbTree, NullTreeCallsAreSafe) {
  int k = 1;
  rbtree* none = nullptr;
  EXPECT_EQ(rbtree_find(&k, &none, compare_int), nullptr);
  EXPECT_EQ(rbtree_find(&k, nullptr, compare_int), nullptr);
  EXPECT_EQ(rbtree_delete(&k, &none, compare_int), nullptr);
  EXPECT_EQ(rbtree_delete(&k, nullptr, compare_int), nullptr);
  static int calls;
  calls = 0;
  rbtree_walk(nullptr, [](const rbtree_node*, int, int) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(rbtree_is_empty(nullptr), 1);
  EXPECT_EQ(rbtree_is_empty(&none), 1);
  rbtree_destroy(nullptr, nullptr);
  rbtree_destroy(&none, nullptr);
  EXPECT_EQ(none, nullptr);
  // An empty tree and a null callback call nothing.
  insert(1);
  remove(1);
  rbtree_walk(tree_, [](const rbtree_node*, int, int) { ++calls; });
  // The tree needs an element here, or the null callbacks below would never be reached.
  insert(2);
  rbtree_walk(tree_, nullptr);
  rbtree_walk_arg(tree_, nullptr, nullptr);
  EXPECT_EQ(calls, 0);
}

TEST_F(RbTree, DestroyReleasesEachElementOnceChildrenFirstAndNullsPointer) {
  // 37 and 100 share no factor, so this inserts each of 0 to 99 once in scattered order: 0, 37,
  // 74, 11 and so on.
  for (int v = 0; v < 100; ++v) insert((v * 37) % 100);
  // The walk's codes 2 and 3 give the same order: children before their
  // parent, left before right.
  std::vector<int> expected;
  for (const visit& v : walk_of(tree_))
    if (v.code == RBTREE_AFTER || v.code == RBTREE_LEAF) expected.push_back(v.value);
  static std::vector<int> released;
  released.clear();
  rbtree_destroy(&tree_, [](void* e) { released.push_back(*static_cast<int*>(e)); });
  EXPECT_EQ(tree_, nullptr);
  EXPECT_EQ(released, expected);
  EXPECT_EQ(std::set<int>(released.begin(), released.end()).size(), 100u);
}

TEST_F(RbTree, RandomOperationsMatchSetModelAndKeepInvariants) {
  constexpr int kRange = 1024;
  std::vector<int> storage(kRange), probes(kRange);
  // Both arrays hold equal values at different addresses, so a pointer into probes found in the
  // tree would reveal a stored lookup key.
  for (int i = 0; i < kRange; ++i) storage[i] = probes[i] = i;
  std::set<int> model;
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> key(0, kRange - 1), op(0, 99);
  for (int step = 0; step < 100000; ++step) {
    const int k = key(rng);
    const int what = op(rng);
    // Of the 100 values of what, 0 to 39 insert, 40 to 74 delete and the remaining 25 search.
    if (what < 40) {
      const bool present = model.count(k) != 0;
      // An equal key from other storage shows whether the key was stored.
      rbtree_node* n = rbtree_insert(present ? &probes[k] : &storage[k], &tree_, compare_int);
      ASSERT_NE(n, nullptr);
      ASSERT_EQ(n->element, &storage[k]) << "step " << step;
      model.insert(k);
    } else if (what < 75) {
      rbtree_node* parent = rbtree_delete(&probes[k], &tree_, compare_int);
      // The model is updated inside the assertion, which evaluates it once; removing this line
      // would let model and tree drift apart.
      ASSERT_EQ(parent != nullptr, model.erase(k) == 1) << "step " << step;
    } else {
      rbtree_node* n = rbtree_find(&probes[k], &tree_, compare_int);
      ASSERT_EQ(n != nullptr, model.count(k) == 1) << "step " << step;
      if (n) {
        ASSERT_EQ(value_of(n), k);
      }
    }
    std::vector<int> elements;
    ASSERT_TRUE(tree_ok(tree_, &elements)) << "step " << step;
    ASSERT_EQ(elements.size(), model.size()) << "step " << step;
    // The sizes were just found equal, so std::equal cannot run past the end of the model.
    if (step % 997 == 0) {
      ASSERT_TRUE(std::equal(elements.begin(), elements.end(), model.begin()));
    }
  }
  EXPECT_EQ(rbtree_is_empty(&tree_), model.empty() ? 1 : 0);
}

TEST_F(RbTree, AscendingFillAndRandomDrainKeepInvariants) {
  constexpr int kCount = 20000;
  for (int v = 0; v < kCount; ++v) ASSERT_NE(insert(v), nullptr);
  ASSERT_TRUE(tree_ok(tree_));
  std::vector<int> order(kCount);
  for (int v = 0; v < kCount; ++v) order[v] = v;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_NE(remove(order[i]), nullptr);
    // tree_ok visits every remaining node, so it runs on 40 of the 20000 deletions, starting with
    // the first.
    if (i % 500 == 0) {
      ASSERT_TRUE(tree_ok(tree_));
    }
  }
  EXPECT_EQ(rbtree_is_empty(&tree_), 1);
}

// A degenerate chain built by hand shows the ancestor limit, which no real
// tree reaches: an insertion or deletion that would descend past 63
// ancestors fails and leaves the tree alone; a search has no limit.
TEST_F(RbTree, DescentPastSixtyThreeAncestorsFails) {
  constexpr int kDepth = 65;  // the deepest node has 64 ancestors
  // Static storage outlasts the test body, after which TearDown still has the tree to destroy. The
  // extra slot holds the key whose insertion must fail.
  static int values[kDepth + 1];
  tree_ = rbtree_create();
  ASSERT_NE(tree_, nullptr);
  // Points to the slot that receives the next node: first the root's, then the right link of the
  // node just added.
  rbtree_node** link = &tree_->pseudo_root.right;
  std::vector<rbtree_node*> chain;
  for (int i = 0; i < kDepth; ++i) {
    values[i] = i;
    auto* n = static_cast<rbtree_node*>(malloc(sizeof(rbtree_node)));
    *n = rbtree_node{&values[i], tree_->rbtree_nil, tree_->rbtree_nil, RBTREE_BLACK};
    *link = n;
    link = &n->right;
    chain.push_back(n);
  }
  values[kDepth] = kDepth;
  EXPECT_EQ(rbtree_insert(&values[kDepth], &tree_, compare_int), nullptr);
  // Key 64 sits in the deepest node, below nodes 0 to 63, so reaching it passes 64 ancestors, one
  // over the limit.
  EXPECT_EQ(rbtree_delete(&values[kDepth - 1], &tree_, compare_int), nullptr);
  EXPECT_EQ(tree_->lock.lock_count, 0);
  rbtree_node* n = tree_->pseudo_root.right;
  for (int i = 0; i < kDepth; ++i, n = n->right) {
    ASSERT_EQ(n, chain[i]);
    ASSERT_EQ(n->element, &values[i]);
    ASSERT_EQ(n->left, tree_->rbtree_nil);
  }
  EXPECT_EQ(n, tree_->rbtree_nil);
  EXPECT_EQ(find(kDepth - 1), chain.back());
}

// Threads inserting, finding and deleting their own keys in one shared tree
// (created before it is shared) leave a valid tree with exactly the keys
// each thread kept.
TEST(RbTreeThreads, SharedTreeStaysConsistent) {
  constexpr int kThreads = 4, kPerThread = 2000;
  rbtree* tree = rbtree_create();
  ASSERT_NE(tree, nullptr);
  std::vector<int> storage(kThreads * kPerThread);
  for (size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<int>(i);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counts need no atomics, and they are read after
  // the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int* e = &storage[t * kPerThread + i];
        if (rbtree_insert(e, &tree, compare_int) == nullptr) ++failures[t];
        if (rbtree_find(e, &tree, compare_int) == nullptr) ++failures[t];
        // Odd keys are deleted again and even ones kept. As kPerThread is even, i and the stored
        // value t * 2000 + i have the same parity, which is why the expected list steps by two.
        if (i % 2 && rbtree_delete(e, &tree, compare_int) == nullptr) ++failures[t];
      }
      // One counter is shared by all the threads, hence the atomic add; a walk may overlap other
      // threads' changes, so its total varies between runs.
      static int walked;
      rbtree_walk(tree,
                  [](const rbtree_node*, int, int) { __atomic_add_fetch(&walked, 1, __ATOMIC_RELAXED); });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  std::vector<int> elements;
  EXPECT_TRUE(tree_ok(tree, &elements));
  std::vector<int> expected;
  for (int i = 0; i < kThreads * kPerThread; i += 2) expected.push_back(i);
  EXPECT_EQ(elements, expected);
  rbtree_destroy(&tree, nullptr);
}

}  // namespace
