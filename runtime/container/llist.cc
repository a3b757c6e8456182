/*
 * Keeps a chain of heap nodes whose ends, cursor and count are changed together by three helpers
 * for adding and one for removing. The public calls check for a missing list, choose the node to
 * work at and pass it to a helper. The queue calls are thin wrappers that append at one end,
 * remove at the other and translate the status codes.
 */
#include "runtime/container/llist.h"

#include <atomic>
#include <cstdlib>

#include "runtime/thread/fault.h"

namespace {

std::atomic<llist_alloc_fn> alloc_hook{nullptr};

// Out of memory is logged and the caller goes on with its status code.
void* allocate(size_t size) {
  // Loaded once, so the test and the call use the same function even if the hook changes in
  // between.
  const llist_alloc_fn fn = alloc_hook.load(std::memory_order_relaxed);
  void* p = fn ? fn(size) : malloc(size);
  if (!p) fault_report("701 FATAL: can't allocate memory");
  return p;
}

llist_node* new_node(void* data) {
  auto* n = static_cast<llist_node*>(allocate(sizeof(llist_node)));
  if (n) *n = {nullptr, nullptr, data};
  return n;
}

// The first node of a list is first, last and cursor at once.
void add_only(llist* list, llist_node* n) {
  list->first = list->last = list->cursor = n;
  list->count = 1;
}

// The old at->prev must be read and relinked before the last step overwrites it. With no node
// before at, n becomes the list's first.
void link_before(llist* list, llist_node* at, llist_node* n) {
  n->next = at;
  n->prev = at->prev;
  if (at->prev)
    at->prev->next = n;
  else
    list->first = n;
  at->prev = n;
  ++list->count;
}

void link_after(llist* list, llist_node* at, llist_node* n) {
  n->prev = at;
  n->next = at->next;
  if (at->next)
    at->next->prev = n;
  else
    list->last = n;
  at->next = n;
  ++list->count;
}

// Unlinks and frees a node; returns its data.  The cursor, when on the node,
// moves to the next node, else to the previous one.
void* unlink(llist* list, llist_node* n) {
  // Must come first, while the node's links are intact: removing 3 from 1, 2, 3 with the cursor on
  // it leaves the cursor on 2. Removing the only node leaves cursor, first and last null.
  if (list->cursor == n) list->cursor = n->next ? n->next : n->prev;
  if (n->prev)
    n->prev->next = n->next;
  else
    list->first = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    list->last = n->prev;
  --list->count;
  void* data = n->data;
  free(n);
  return data;
}

}  // namespace

llist* llist_new() {
  auto* list = static_cast<llist*>(allocate(sizeof(llist)));
  if (list) *list = {nullptr, nullptr, nullptr, 0};
  return list;
}

int llist_destroy(llist** list) {
  if (!list || !*list) return LLIST_NO_LIST;
  // Nodes are freed only by the remove calls, so the list must be drained before it can be
  // destroyed.
  if ((*list)->first) return LLIST_NOT_EMPTY;
  free(*list);
  *list = nullptr;
  return LLIST_DONE;
}

int llist_prepend(llist* list, void* data) {
  if (!list) return LLIST_NO_LIST;
  llist_node* n = new_node(data);
  // The node is obtained before any link changes, which is why a failed allocation leaves the list
  // as it was.
  if (!n) return LLIST_NO_MEMORY;
  if (!list->first)
    add_only(list, n);
  else
    link_before(list, list->first, n);
  return LLIST_DONE;
}

// The cursor doesn't move: after appending 1, 2 and 3 to an empty list it is still on 1.
int llist_append(llist* list, void* data) {
  if (!list) return LLIST_NO_LIST;
  llist_node* n = new_node(data);
  if (!n) return LLIST_NO_MEMORY;
  if (!list->last)
    add_only(list, n);
  else
    link_after(list, list->last, n);
  return LLIST_DONE;
}

// The cursor stays on its node, so repeated inserts keep their order: A then B before C gives A,
// B, C.
int llist_insert_before(llist* list, void* data) {
  if (!list) return LLIST_NO_LIST;
  llist_node* n = new_node(data);
  if (!n) return LLIST_NO_MEMORY;
  if (!list->cursor)
    add_only(list, n);
  else
    link_before(list, list->cursor, n);
  return LLIST_DONE;
}

// Null means an empty or missing list, but also a stored null pointer; the count tells them apart.
void* llist_remove_first(llist* list) { return list && list->first ? unlink(list, list->first) : nullptr; }

void* llist_remove_last(llist* list) { return list && list->last ? unlink(list, list->last) : nullptr; }

void* llist_remove_current(llist* list) {
  return list && list->cursor ? unlink(list, list->cursor) : nullptr;
}

void* llist_first_data(const llist* list) { return list && list->first ? list->first->data : nullptr; }

void* llist_last_data(const llist* list) { return list && list->last ? list->last->data : nullptr; }

void* llist_current_data(const llist* list) { return list && list->cursor ? list->cursor->data : nullptr; }

int llist_count(const llist* list) { return list ? static_cast<int>(list->count) : -1; }

int llist_state(const llist* list) {
  if (!list) return LLIST_NO_LIST;
  return list->first ? LLIST_NOT_EMPTY : LLIST_EMPTY;
}

int llist_rewind(llist* list) {
  if (!list) return LLIST_NO_LIST;
  list->cursor = list->first;
  return LLIST_DONE;
}

int llist_to_end(llist* list) {
  if (!list) return LLIST_NO_LIST;
  list->cursor = list->last;
  return LLIST_DONE;
}

// At the last node the cursor stays there instead of running off the end, so a walk from
// llist_rewind uses the current data first and then steps until the result is not LLIST_DONE.
int llist_next(llist* list) {
  if (!list) return LLIST_NO_LIST;
  if (!list->cursor) return LLIST_EMPTY;
  if (!list->cursor->next) return LLIST_AT_LAST;
  list->cursor = list->cursor->next;
  return LLIST_DONE;
}

int llist_prev(llist* list) {
  if (!list) return LLIST_NO_LIST;
  if (!list->cursor) return LLIST_EMPTY;
  if (!list->cursor->prev) return LLIST_AT_FIRST;
  list->cursor = list->cursor->prev;
  return LLIST_DONE;
}

fifo_queue* fifo_new() { return llist_new(); }

int fifo_destroy(fifo_queue** queue) {
  // The two sets of codes have different values, so each outcome is translated; a missing queue
  // ends up in the default case.
  switch (llist_destroy(queue)) {
    case LLIST_DONE:
      return FIFO_DONE;
    case LLIST_NOT_EMPTY:
      return FIFO_NOT_EMPTY;
    default:
      return FIFO_FAILED;
  }
}

int fifo_put(fifo_queue* queue, void* data) {
  return llist_append(queue, data) == LLIST_DONE ? FIFO_DONE : FIFO_FAILED;
}

// Removing the head moves the cursor to the next node, so in a list used only as a queue the
// cursor stays on the head.
void* fifo_get(fifo_queue* queue) { return llist_remove_first(queue); }

int fifo_count(const fifo_queue* queue) { return llist_count(queue); }

int fifo_state(const fifo_queue* queue) {
  if (!queue) return FIFO_FAILED;
  return queue->first ? FIFO_NOT_EMPTY : FIFO_EMPTY;
}

void* fifo_peek_head(const fifo_queue* queue) { return llist_first_data(queue); }

void* fifo_peek_tail(const fifo_queue* queue) { return llist_last_data(queue); }

// One hook serves every list and queue in the process; it affects only later allocations.
void llist_seam_set_alloc(llist_alloc_fn fn) { alloc_hook.store(fn); }
