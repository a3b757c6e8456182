#include "runtime/container/thread_queue.h"

#include <sched.h>

#include "runtime/thread/fault.h"

int thread_queue_init(thread_queue* q, thread_queue_worker_fn worker, int idle_limit) {
  *q = thread_queue{};
  rmutex_init(&q->mutex, 1);
  q->fifo = fifo_new();
  if (!q->fifo) fault_report("401 Internal error: could not create thread queue");
  q->worker = worker;
  q->idle_limit = idle_limit;
  return q->fifo ? 0 : -1;
}

int thread_queue_post(thread_queue* q, void* item) {
  rmutex_lock(&q->mutex);
  if (fifo_put(q->fifo, item) != FIFO_DONE) {
    rmutex_unlock(&q->mutex);
    return THREAD_QUEUE_NOT_QUEUED;
  }
  ++q->pending;
  if (q->threads >= q->pending) {  // a worker is idle
    rmutex_unlock(&q->mutex);
    rcond_signal(&q->cond);
    return THREAD_QUEUE_POSTED;
  }
  ++q->threads;
  rmutex_unlock(&q->mutex);
  if (thread_create(thread_queue_worker, q, 0) != 0) return THREAD_QUEUE_POSTED;

  // The item stays queued; the next worker that becomes free takes it.
  rmutex_lock(&q->mutex);
  --q->threads;
  rmutex_unlock(&q->mutex);
  return THREAD_QUEUE_NO_NEW_THREAD;
}

void* thread_queue_worker(void* queue) {
  auto* q = static_cast<thread_queue*>(queue);
  rmutex_lock(&q->mutex);
  for (;;) {
    // The count, not the item, tells whether the queue holds work: items
    // may be null.
    while (fifo_count(q->fifo) > 0) {
      void* item = fifo_get(q->fifo);
      rmutex_unlock(&q->mutex);
      q->worker(item);
      rmutex_lock(&q->mutex);
      --q->pending;
    }
    // Idle workers, this one included.
    if (q->threads - q->pending < q->idle_limit) {
      rcond_wait(&q->cond, &q->mutex);
      continue;
    }
    --q->threads;
    rmutex_unlock(&q->mutex);
    return nullptr;
  }
}

int thread_queue_idle_workers(thread_queue* q) {
  rmutex_lock(&q->mutex);
  const int idle = q->threads - q->pending;
  rmutex_unlock(&q->mutex);
  if (idle > 0) return idle;
  sched_yield();
  return 0;
}
