// Bounded free-list pools of the engine's records: dispatch nodes,
// listeners and connections.  A get takes the head of the free list or
// allocates a new record; a put keeps the record on the free list while the
// list holds fewer records than the pool's limit, otherwise releases it.
// New records come from dgram_seam.memory.pool_alloc.
#pragma once

#include <cstddef>

#include "runtime/thread/thread.h"

struct dgram_pool {
  rmutex mutex;     // guards everything below
  void* free_list;  // records linked through their first word
  int free_count;
  int limit;    // records kept on the free list at most
  size_t size;  // bytes of a record (at least a pointer's)
  long gets;
  long puts;
  long failed_gets;
};

struct dgram_pool_counts {
  long gets;
  long puts;
  long failed_gets;
  int free_count;
};

// Sets up an empty pool, releasing the records a previous use left on the
// free list.
void dgram_pool_init(dgram_pool* pool, size_t size, int limit);

// A record with whatever its last use left in it; null when none can be
// allocated (counted as a failed get).
void* dgram_pool_get(dgram_pool* pool);
// The same, cleared.
void* dgram_pool_get_zero(dgram_pool* pool);
// Gives a record back (null accepted).
void dgram_pool_put(dgram_pool* pool, void* record);

dgram_pool_counts dgram_pool_counters(dgram_pool* pool);
