/*
 * Hands out records of one size and keeps returned ones for reuse on a list threaded through the
 * records themselves. A record belongs to the caller from get to put, and the heap is called
 * outside the mutex. Surplus records go to free, so the seam's pool_alloc has to return memory
 * that free accepts.
 */
#include "dgram/pool.h"

#include <cstdlib>
#include <cstring>

#include "dgram/seam.h"

namespace {

// A free record's first word is the link, so a put overwrites it while the other bytes survive.
void*& link_of(void* record) { return *static_cast<void**>(record); }

}  // namespace

void dgram_pool_init(dgram_pool* pool, size_t size, int limit) {
  void* list = nullptr;
  {
    rmutex_guard hold(pool->mutex);
    list = pool->free_list;
    pool->free_list = nullptr;
    pool->free_count = 0;
    pool->limit = limit < 0 ? 0 : limit;
    pool->size = size < sizeof(void*) ? sizeof(void*) : size;
    pool->gets = pool->puts = pool->failed_gets = 0;
  }
  // The list was detached under the mutex, so it can be walked without it.
  while (list) {
    void* next = link_of(list);
    free(list);
    list = next;
  }
}

void* dgram_pool_get(dgram_pool* pool) {
  rmutex_lock(&pool->mutex);
  void* record = pool->free_list;
  if (record) {
    pool->free_list = link_of(record);
    pool->free_count--;
    pool->gets++;
    rmutex_unlock(&pool->mutex);
    return record;
  }
  // Copied under the mutex for use after the unlock.
  const size_t size = pool->size;
  rmutex_unlock(&pool->mutex);
  record = dgram_seam.memory.pool_alloc(size);
  rmutex_guard hold(pool->mutex);
  if (record)
    pool->gets++;
  else
    pool->failed_gets++;
  return record;
}

void* dgram_pool_get_zero(dgram_pool* pool) {
  void* record = dgram_pool_get(pool);
  if (record) memset(record, 0, pool->size);
  return record;
}

void dgram_pool_put(dgram_pool* pool, void* record) {
  if (!record) return;
  rmutex_lock(&pool->mutex);
  pool->puts++;
  // With a limit of 0 nothing is kept.
  if (pool->free_count < pool->limit) {
    link_of(record) = pool->free_list;
    pool->free_list = record;
    pool->free_count++;
    rmutex_unlock(&pool->mutex);
    return;
  }
  rmutex_unlock(&pool->mutex);
  free(record);
}

dgram_pool_counts dgram_pool_counters(dgram_pool* pool) {
  rmutex_guard hold(pool->mutex);
  return {pool->gets, pool->puts, pool->failed_gets, pool->free_count};
}
