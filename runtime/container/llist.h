// Doubly linked list of caller-owned data pointers with a cursor, and the
// first-in, first-out queue built on it.  Neither locks: the user holds its
// own lock around every call.  Outcomes are status codes of their own.
#pragma once

#include <cstddef>
#include <cstdint>

// Status codes of the list.
enum llist_status : int {
  LLIST_DONE = 2000,
  LLIST_NOT_EMPTY = 2001,
  LLIST_NO_MEMORY = 2002,  // "701 FATAL: can't allocate memory" logged, list unchanged
  LLIST_AT_LAST = 2003,
  LLIST_AT_FIRST = 2004,
  LLIST_EMPTY = 2005,  // or no cursor node
  LLIST_NO_LIST = 2999,
};

// Status codes of the queue.
enum fifo_status : int {
  FIFO_DONE = 3000,
  FIFO_NOT_EMPTY = 3001,
  FIFO_EMPTY = 3003,
  FIFO_FAILED = 3999,  // no queue, or the list operation failed
};

struct llist_node {
  llist_node* next;
  llist_node* prev;
  void* data;  // never looked at or freed by the list
};

struct llist {
  llist_node* first;
  llist_node* last;
  llist_node* cursor;  // null exactly when the list is empty
  uint32_t count;
};

// The queue is a list used through the queue calls only: in at the tail
// (last node), out at the head (first node).
using fifo_queue = llist;

llist* llist_new();
int llist_destroy(llist** list);
int llist_prepend(llist* list, void* data);
int llist_append(llist* list, void* data);
// Before the cursor node; into an empty list as its only node.
int llist_insert_before(llist* list, void* data);
void* llist_remove_first(llist* list);
void* llist_remove_last(llist* list);
void* llist_remove_current(llist* list);
void* llist_first_data(const llist* list);
void* llist_last_data(const llist* list);
void* llist_current_data(const llist* list);
int llist_count(const llist* list);  // -1 when no list
int llist_state(const llist* list);
int llist_rewind(llist* list);
int llist_to_end(llist* list);
int llist_next(llist* list);
int llist_prev(llist* list);

fifo_queue* fifo_new();
int fifo_destroy(fifo_queue** queue);
int fifo_put(fifo_queue* queue, void* data);
void* fifo_get(fifo_queue* queue);
int fifo_count(const fifo_queue* queue);  // -1 when no queue
int fifo_state(const fifo_queue* queue);
void* fifo_peek_head(const fifo_queue* queue);
void* fifo_peek_tail(const fifo_queue* queue);

// Test seam: replaces the allocator of lists and nodes (null restores
// malloc); memory is always returned with free.
using llist_alloc_fn = void* (*)(size_t size);
void llist_seam_set_alloc(llist_alloc_fn fn);
