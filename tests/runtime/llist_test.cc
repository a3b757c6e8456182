// Linked list and FIFO queue: status codes, the cursor, out of memory and a
// model test against std::list.
#include "runtime/container/llist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// The lists store addresses and the checks compare pointers, so the values 1, 2 and 3 play no
// part.
int A = 1, B = 2, C = 3;

// A list holding the given items, cursor on the first.
llist* make(std::initializer_list<void*> items) {
  llist* l = llist_new();
  // The first append to an empty list puts the cursor on the new node and later appends leave it
  // there. With no items the list stays empty and has no cursor.
  for (void* p : items) llist_append(l, p);
  return l;
}

// Empties the list first, because llist_destroy refuses one that still has nodes. The loop goes by
// the count, not by the returned data, since a stored null would look like an empty list. Only the
// local copy of the pointer is cleared, so callers must not use theirs afterwards.
void drop(llist* l) {
  while (llist_count(l) > 0) llist_remove_first(l);
  llist_destroy(&l);
}

// The data in order, checking the back links on the way.
std::vector<void*> contents(const llist* l) {
  std::vector<void*> out;
  // Trails n by one node. It starts as null because the first node must have no back link.
  const llist_node* prev = nullptr;
  for (const llist_node* n = l->first; n; prev = n, n = n->next) {
    EXPECT_EQ(n->prev, prev);
    out.push_back(n->data);
  }
  // After the walk prev is the last node visited, or null if there was none, so this one check
  // also covers the empty list.
  EXPECT_EQ(l->last, prev);
  return out;
}

TEST(Llist, StatusCodes) {
  const struct {
    const char* what;
    std::function<llist*()> setup;  // null: no list
    std::function<int(llist*)> op;
    int want;
  } cases[] = {
      {"next, one node", [] { return make({&A}); }, llist_next, LLIST_AT_LAST},
      {"next, empty", [] { return make({}); }, llist_next, LLIST_EMPTY},
      {"next, two nodes",
       [] {
         return make({&A, &B});
       },
       llist_next, LLIST_DONE},
      {"prev, one node", [] { return make({&A}); }, llist_prev, LLIST_AT_FIRST},
      {"prev, empty", [] { return make({}); }, llist_prev, LLIST_EMPTY},
      {"prev, at end",
       [] {
         // The cursor has to leave the first node, where llist_prev would answer LLIST_AT_FIRST.
         llist* l = make({&A, &B});
         llist_to_end(l);
         return l;
       },
       llist_prev, LLIST_DONE},
      {"state, empty", [] { return make({}); }, [](llist* l) { return llist_state(l); }, LLIST_EMPTY},
      {"state, items", [] { return make({&A}); }, [](llist* l) { return llist_state(l); }, LLIST_NOT_EMPTY},
      {"rewind, empty", [] { return make({}); }, llist_rewind, LLIST_DONE},
      {"to end, empty", [] { return make({}); }, llist_to_end, LLIST_DONE},
      {"destroy, one node", [] { return make({&A}); }, [](llist* l) { return llist_destroy(&l); },
       LLIST_NOT_EMPTY},
      {"append", [] { return make({}); }, [](llist* l) { return llist_append(l, &A); }, LLIST_DONE},
      {"prepend", [] { return make({&A}); }, [](llist* l) { return llist_prepend(l, &B); }, LLIST_DONE},
      {"insert before", [] { return make({&A}); }, [](llist* l) { return llist_insert_before(l, &B); },
       LLIST_DONE},
      {"fifo state, empty", [] { return make({}); }, [](llist* q) { return fifo_state(q); }, FIFO_EMPTY},
      {"fifo state, items", [] { return make({&A}); }, [](llist* q) { return fifo_state(q); },
       FIFO_NOT_EMPTY},
      {"fifo put", [] { return make({}); }, [](llist* q) { return fifo_put(q, &A); }, FIFO_DONE},
      {"fifo destroy, items", [] { return make({&A}); }, [](llist* q) { return fifo_destroy(&q); },
       FIFO_NOT_EMPTY},
  };
  for (const auto& c : cases) {
    llist* l = c.setup();
    // The operation gets a copy of the pointer, so a destroy that succeeded would leave l dangling
    // for drop. Both destroy cases hold a node and are refused, which keeps l valid.
    EXPECT_EQ(c.op(l), c.want) << c.what;
    drop(l);
  }
}

// Every call given no list answers for a missing list and touches nothing.
TEST(Llist, NoListAnswers) {
  // Gives the destroy calls a valid address that holds a null list, which is a different case from
  // passing a null address.
  llist* none = nullptr;
  const struct {
    const char* what;
    // The calls run while the table is being built, so got already holds the answers. The counts
    // answer -1 because 0 would mean an empty list.
    int got, want;
  } codes[] = {
      {"destroy", llist_destroy(&none), LLIST_NO_LIST},
      {"destroy null", llist_destroy(nullptr), LLIST_NO_LIST},
      {"prepend", llist_prepend(nullptr, &A), LLIST_NO_LIST},
      {"append", llist_append(nullptr, &A), LLIST_NO_LIST},
      {"insert before", llist_insert_before(nullptr, &A), LLIST_NO_LIST},
      {"count", llist_count(nullptr), -1},
      {"state", llist_state(nullptr), LLIST_NO_LIST},
      {"rewind", llist_rewind(nullptr), LLIST_NO_LIST},
      {"to end", llist_to_end(nullptr), LLIST_NO_LIST},
      {"next", llist_next(nullptr), LLIST_NO_LIST},
      {"prev", llist_prev(nullptr), LLIST_NO_LIST},
      {"fifo destroy", fifo_destroy(&none), FIFO_FAILED},
      {"fifo destroy null", fifo_destroy(nullptr), FIFO_FAILED},
      {"fifo put", fifo_put(nullptr, &A), FIFO_FAILED},
      {"fifo count", fifo_count(nullptr), -1},
      {"fifo state", fifo_state(nullptr), FIFO_FAILED},
  };
  for (const auto& c : codes) EXPECT_EQ(c.got, c.want) << c.what;
  // These calls return data and have no status code to give, so a missing list reads as null, just
  // as an empty one does.
  const struct {
    const char* what;
    void* got;
  } datas[] = {
      {"remove first", llist_remove_first(nullptr)},
      {"remove last", llist_remove_last(nullptr)},
      {"remove current", llist_remove_current(nullptr)},
      {"first data", llist_first_data(nullptr)},
      {"last data", llist_last_data(nullptr)},
      {"current data", llist_current_data(nullptr)},
      {"fifo get", fifo_get(nullptr)},
      {"fifo peek head", fifo_peek_head(nullptr)},
      {"fifo peek tail", fifo_peek_tail(nullptr)},
  };
  for (const auto& d : datas) EXPECT_EQ(d.got, nullptr) << d.what;
}

TEST(Fifo, ItemsLeaveInOrderThenEmpty) {
  fifo_queue* q = fifo_new();
  ASSERT_NE(q, nullptr);
  for (int* p : {&A, &B, &C}) EXPECT_EQ(fifo_put(q, p), FIFO_DONE);
  EXPECT_EQ(fifo_count(q), 3);
  // Peeking must leave the item in place: the first fifo_get below still returns A.
  EXPECT_EQ(fifo_peek_head(q), &A);
  EXPECT_EQ(fifo_peek_tail(q), &C);
  EXPECT_EQ(fifo_get(q), &A);
  EXPECT_EQ(fifo_get(q), &B);
  EXPECT_EQ(fifo_get(q), &C);
  EXPECT_EQ(fifo_get(q), nullptr);
  EXPECT_EQ(fifo_state(q), FIFO_EMPTY);
  EXPECT_EQ(fifo_peek_head(q), nullptr);
  // Works only because the queue was drained above; with items left the answer would be
  // FIFO_NOT_EMPTY and q would be kept.
  EXPECT_EQ(fifo_destroy(&q), FIFO_DONE);
  EXPECT_EQ(q, nullptr);
}

TEST(Llist, DestroyRefusesAListWithNodesThenFreesAndClears) {
  llist* l = make({&A});
  EXPECT_EQ(llist_destroy(&l), LLIST_NOT_EMPTY);
  // Stops the test if the refused destroy cleared the pointer, as the calls below need the list.
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(llist_first_data(l), &A);
  EXPECT_EQ(llist_remove_first(l), &A);
  EXPECT_EQ(llist_destroy(&l), LLIST_DONE);
  EXPECT_EQ(l, nullptr);
}

TEST(Llist, CursorFollowsRemovals) {
  llist* l = make({&A, &B, &C});
  EXPECT_EQ(llist_current_data(l), &A);  // the first node added stays the cursor
  llist_to_end(l);
  EXPECT_EQ(llist_remove_current(l), &C);
  EXPECT_EQ(llist_current_data(l), &B);  // no next: back to the middle
  llist_rewind(l);
  EXPECT_EQ(llist_remove_current(l), &A);
  EXPECT_EQ(llist_current_data(l), &B);  // next one
  // Adding in front of a list that has nodes does not move the cursor, so it stays on B.
  llist_prepend(l, &A);
  EXPECT_EQ(llist_current_data(l), &B);
  EXPECT_EQ(llist_remove_last(l), &B);  // the cursor moves to the new last
  EXPECT_EQ(llist_current_data(l), &A);
  EXPECT_EQ(llist_remove_first(l), &A);
  EXPECT_EQ(llist_current_data(l), nullptr);
  // Removing the only node must clear both ends as well as the cursor, or a later walk would start
  // from a removed node.
  EXPECT_EQ(l->first, nullptr);
  EXPECT_EQ(l->last, nullptr);
  EXPECT_EQ(llist_remove_current(l), nullptr);
  EXPECT_EQ(llist_destroy(&l), LLIST_DONE);
}

// On an empty list the new node becomes the cursor; otherwise the cursor keeps its node and the
// new one lands just in front of it. So D, inserted with the cursor on C, ends up between B and C.
TEST(Llist, InsertBeforeTheCursorOrAsTheOnlyNode) {
  llist* l = make({});
  EXPECT_EQ(llist_insert_before(l, &B), LLIST_DONE);
  EXPECT_EQ(llist_current_data(l), &B);
  EXPECT_EQ(l->first, l->last);
  EXPECT_EQ(llist_insert_before(l, &A), LLIST_DONE);  // cursor first: goes to the front
  llist_append(l, &C);
  llist_to_end(l);
  int D = 4;
  EXPECT_EQ(llist_insert_before(l, &D), LLIST_DONE);
  EXPECT_EQ(contents(l), (std::vector<void*>{&A, &B, &D, &C}));
  EXPECT_EQ(llist_current_data(l), &C);
  drop(l);
}

// A null return cannot tell a stored null from an empty list. Only the count or the state can:
// here the count drops from 1 to 0 although the removal returns null.
TEST(Llist, NullDataIsStoredButReadsLikeEmpty) {
  llist* l = make({nullptr});
  EXPECT_EQ(llist_count(l), 1);
  EXPECT_EQ(llist_state(l), LLIST_NOT_EMPTY);
  EXPECT_EQ(llist_remove_first(l), nullptr);
  EXPECT_EQ(llist_count(l), 0);
  llist_destroy(&l);
}

void* no_memory(size_t) { return nullptr; }

TEST(Llist, OutOfMemoryIsLoggedAndLeavesTheListUnchanged) {
  // Built before the allocator is replaced, since make needs memory itself.
  llist* l = make({&A});
  LogCapture cap;
  llist_seam_set_alloc(no_memory);
  // Braced initializers are evaluated left to right, so the codes keep the order of the calls.
  // They are checked only once the allocator is back.
  const int codes[] = {llist_append(l, &B), llist_prepend(l, &B), llist_insert_before(l, &B),
                       fifo_put(l, &B)};
  llist* none = llist_new();
  llist_seam_set_alloc(nullptr);
  EXPECT_EQ(codes[0], LLIST_NO_MEMORY);
  EXPECT_EQ(codes[1], LLIST_NO_MEMORY);
  EXPECT_EQ(codes[2], LLIST_NO_MEMORY);
  EXPECT_EQ(codes[3], FIFO_FAILED);
  EXPECT_EQ(none, nullptr);
  // One message for each failed allocation: four adds and one llist_new.
  EXPECT_EQ(cap.texts(), std::vector<std::string>(5, "701 FATAL: can't allocate memory"));
  EXPECT_EQ(contents(l), std::vector<void*>{&A});
  EXPECT_EQ(llist_count(l), 1);
  drop(l);
}

// Random operations on the list and on a std::list with a cursor index
// must agree after every step.
TEST(Llist, AgreesWithAModel) {
  // The fixed seed repeats the same operations on every run, so a failing step can be reproduced.
  std::mt19937 rng(12345);
  // Only the addresses are used, so the values stay unset. With 64 addresses the same item can sit
  // in several nodes at once.
  int items[64];
  llist* l = llist_new();
  std::list<void*> model;
  // A std::list iterator survives inserts and the erasing of other nodes, so cur needs care only
  // when its own node goes. It equals end() exactly when the model is empty.
  auto cur = model.end();  // end(): no cursor
  for (int step = 0; step < 20000; ++step) {
    void* item = &items[rng() % 64];
    // Three values add, three remove and six move the cursor. Adding and removing are equally
    // likely, so the list keeps coming back to empty.
    const int op = static_cast<int>(rng() % 12);
    SCOPED_TRACE(step);
    switch (op) {
      case 0:
        ASSERT_EQ(llist_append(l, item), LLIST_DONE);
        model.push_back(item);
        // A size of 1 means the list was empty before, the one case where adding sets the cursor.
        if (model.size() == 1) cur = model.begin();
        break;
      case 1:
        ASSERT_EQ(llist_prepend(l, item), LLIST_DONE);
        model.push_front(item);
        if (model.size() == 1) cur = model.begin();
        break;
      case 2:
        ASSERT_EQ(llist_insert_before(l, item), LLIST_DONE);
        if (model.empty())
          cur = model.insert(model.end(), item);
        else
          model.insert(cur, item);
        break;
      case 3:
      case 4:
      case 5: {
        // remove first, last or current
        auto victim = model.empty() ? model.end()
                      : op == 3     ? model.begin()
                      : op == 4     ? std::prev(model.end())
                                    : cur;
        void* got = op == 3   ? llist_remove_first(l)
                    : op == 4 ? llist_remove_last(l)
                              : llist_remove_current(l);
        // Happens only on an empty model, where each of the three removals returns null.
        if (victim == model.end()) {
          ASSERT_EQ(got, nullptr);
          break;
        }
        ASSERT_EQ(got, *victim);
        // The cursor must move before the erase, which invalidates victim. It goes to the next
        // node, else to the previous one, else to end() when the only node leaves.
        if (cur == victim) {
          auto next = std::next(victim);
          cur = next != model.end() ? next : (victim == model.begin() ? model.end() : std::prev(victim));
        }
        model.erase(victim);
        break;
      }
      case 6:
        ASSERT_EQ(llist_rewind(l), LLIST_DONE);
        cur = model.begin();
        break;
      case 7:
        ASSERT_EQ(llist_to_end(l), LLIST_DONE);
        // std::prev must not be applied to end() of an empty list.
        cur = model.empty() ? model.end() : std::prev(model.end());
        break;
      case 8:
      case 9: {
        // The empty test comes first because std::next(cur) is valid only when there is a node. At
        // the last node the cursor stays where it is.
        const int want = model.empty()                   ? LLIST_EMPTY
                         : std::next(cur) == model.end() ? LLIST_AT_LAST
                                                         : LLIST_DONE;
        ASSERT_EQ(llist_next(l), want);
        if (want == LLIST_DONE) ++cur;
        break;
      }
      default: {
        const int want = model.empty() ? LLIST_EMPTY : cur == model.begin() ? LLIST_AT_FIRST : LLIST_DONE;
        ASSERT_EQ(llist_prev(l), want);
        if (want == LLIST_DONE) --cur;
        break;
      }
    }
    ASSERT_EQ(llist_count(l), static_cast<int>(model.size()));
    ASSERT_EQ(llist_current_data(l), cur == model.end() ? nullptr : *cur);
    ASSERT_EQ(llist_first_data(l), model.empty() ? nullptr : model.front());
    ASSERT_EQ(llist_last_data(l), model.empty() ? nullptr : model.back());
    // The full walk costs time in proportion to the length, so it runs on every 97th step,
    // starting with step 0; the cheaper checks above run on all of them.
    if (step % 97 == 0) {
      ASSERT_EQ(contents(l), std::vector<void*>(model.begin(), model.end()));
    }
  }
  drop(l);
}

}  // namespace
