// Object pool.  Whether an object is in use is an explicit flag under the
// pool's mutex, never a lock on the object held while it is used: in the
// single-threaded back end every trylock succeeds, so a search would hand
// an object in use to a second caller, and a per-object lock held across the
// caller's use, taken under the pool's mutex and released before it, gives
// the two locks both orders.
#include "runtime/container/obj_pool.h"

#include <cstdlib>

// Header in front of every object; the object's data follows it, aligned
// for any type.
struct alignas(std::max_align_t) obj_pool_entry {
  obj_pool_entry* next;
  obj_pool* pool;
  bool in_use;  // under the pool's mutex
};

namespace {

void* data_of(obj_pool_entry* e) { return e + 1; }
obj_pool_entry* entry_of(void* object) { return static_cast<obj_pool_entry*>(object) - 1; }

void hand_out_locked(obj_pool* pool, obj_pool_entry* e) {
  e->in_use = true;
  ++pool->in_use;
}

obj_pool_entry* first_free(obj_pool_entry* from, obj_pool_entry* to) {
  for (obj_pool_entry* e = from; e != to; e = e->next)
    if (!e->in_use) return e;
  return nullptr;
}

void destroy_locked(obj_pool* pool, obj_pool_entry* e) {
  for (obj_pool_entry** link = &pool->list; *link; link = &(*link)->next) {
    if (*link != e) continue;
    *link = e->next;
    break;
  }
  if (pool->cursor == e) pool->cursor = nullptr;
  --pool->total;
  if (pool->destructor) pool->destructor(data_of(e));
  free(e);
}

// Marks the object free again; false when it was not in use.
bool give_back_locked(obj_pool* pool, obj_pool_entry* e) {
  if (!e->in_use) return false;
  e->in_use = false;
  --pool->in_use;
  return true;
}

}  // namespace

void* obj_pool_take(obj_pool* pool) {
  rmutex_guard g(pool->mutex);
  if (pool->in_use >= pool->total) return nullptr;
  // From the cursor to the end, then from the head up to the cursor, so
  // that use rotates over the pool.
  obj_pool_entry* e = first_free(pool->cursor ? pool->cursor : pool->list, nullptr);
  if (!e && pool->cursor) e = first_free(pool->list, pool->cursor);
  if (!e) return nullptr;
  hand_out_locked(pool, e);
  pool->cursor = e->next;
  return data_of(e);
}

void* obj_pool_create(obj_pool* pool, size_t size, void (*destructor)(void*), const obj_pool_limits& limits) {
  rmutex_guard g(pool->mutex);
  if (pool->size == 0) {
    pool->destructor = destructor;
    pool->max_entries = limits.max_entries;
    pool->max_free = limits.max_free;
    __atomic_store_n(&pool->size, static_cast<int32_t>(size), __ATOMIC_RELEASE);
  }
  // Never smaller than this caller's object.
  const size_t room = size > static_cast<size_t>(pool->size) ? size : static_cast<size_t>(pool->size);
  auto* e = static_cast<obj_pool_entry*>(calloc(1, sizeof(obj_pool_entry) + room));
  if (!e) return nullptr;
  e->pool = pool;
  e->next = pool->list;
  pool->list = e;
  ++pool->total;
  hand_out_locked(pool, e);
  return data_of(e);
}

int obj_pool_sized(const obj_pool* pool) {
  return __atomic_load_n(&pool->size, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

int obj_pool_return(void* object) {
  if (!object) return 0;
  obj_pool_entry* e = entry_of(object);
  obj_pool* pool = e->pool;
  rmutex_guard g(pool->mutex);
  if (!give_back_locked(pool, e)) return -1;
  if (pool->total - pool->in_use > pool->max_free) destroy_locked(pool, e);
  return 0;
}

int obj_pool_discard(void* object) {
  if (!object) return 0;
  obj_pool_entry* e = entry_of(object);
  obj_pool* pool = e->pool;
  rmutex_guard g(pool->mutex);
  if (!give_back_locked(pool, e)) return -1;
  destroy_locked(pool, e);
  return 0;
}
