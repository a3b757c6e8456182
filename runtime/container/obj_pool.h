// Object pool: reusable objects of one size (the resolver's sockets).  A
// caller takes a free object and uses it exclusively until it gives it
// back; when none is free it creates one; surplus free objects are
// destroyed when they come back.  A pool is ready in all-zero storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/thread/thread.h"

struct obj_pool_entry;

// How many objects a pool keeps: its caller's settings.
struct obj_pool_limits {
  int32_t max_entries;  // kept, not enforced
  int32_t max_free;     // free objects kept; more are destroyed when they come back
};

struct obj_pool {
  int32_t max_entries;  // from the first creation's limits
  int32_t max_free;
  int32_t in_use;
  int32_t total;
  rmutex mutex;  // guards the list, the counts and each object's in-use flag
  int32_t size;  // object size; 0 until the first creation
  void (*destructor)(void* object);
  obj_pool_entry* list;    // every object, newest first
  obj_pool_entry* cursor;  // where the next search starts; null: the head
};

// A free object, now in use by the caller; null when every object is in use.
void* obj_pool_take(obj_pool* pool);

// A new object (zeroed, in use by the caller), or null when memory is short.
// The first creation fixes the pool's object size, destructor and limits.
void* obj_pool_create(obj_pool* pool, size_t size, void (*destructor)(void*), const obj_pool_limits& limits);

// 1 once the first creation has fixed the pool's size and limits, else 0
// (a caller that reads its limits from settings reads them only then).
int obj_pool_sized(const obj_pool* pool);

// Gives an object back; it is destroyed when more objects than the limit
// would then be free.  0, or -1 when the object was not in use (nothing
// changes).
int obj_pool_return(void* object);

// Gives an object back for good (it is no longer usable): always destroyed.
// 0, or -1 when the object was not in use (nothing changes).
int obj_pool_discard(void* object);
