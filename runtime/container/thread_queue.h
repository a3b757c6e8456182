// Thread queue: one worker function run on posted items by a pool of
// threads that grows on demand and shrinks when threads sit idle.
#pragma once

#include "runtime/container/llist.h"
#include "runtime/thread/thread.h"

using thread_queue_worker_fn = void (*)(void* item);

struct thread_queue {
  rcond cond;    // idle workers wait here
  rmutex mutex;  // guards everything below
  fifo_queue* fifo;
  thread_queue_worker_fn worker;
  int idle_limit;  // at most idle_limit - 1 workers stay waiting
  int pending;     // posted and not yet finished: queued plus running
  int threads;     // workers alive
};

// Results of thread_queue_post.  Only THREAD_QUEUE_NOT_QUEUED leaves the
// item with the caller; after the other two the queue runs it.
enum thread_queue_post_result : int {
  THREAD_QUEUE_POSTED = 0,         // an idle worker was woken, or a new one started
  THREAD_QUEUE_NOT_QUEUED = -1,    // the item could not be queued
  THREAD_QUEUE_NO_NEW_THREAD = 1,  // queued, but no worker could be started: the
                                   // next worker that becomes free runs it
};

// Clears the record and sets the idle limit (the caller's setting, such as
// "<name>.max_idle_threads").  0, or -1 when the work queue could not be
// made (then every post fails).
int thread_queue_init(thread_queue* q, thread_queue_worker_fn worker, int idle_limit);

int thread_queue_post(thread_queue* q, void* item);

// The body of every worker thread; its argument is the queue.
void* thread_queue_worker(void* queue);

// The number of idle workers when there are any; otherwise yields the
// processor and gives 0.
int thread_queue_idle_workers(thread_queue* q);
