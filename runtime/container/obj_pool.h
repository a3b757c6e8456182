// Object pool: reusable objects of one size (the resolver's sockets).  A
// caller takes a free object and uses it exclusively until it gives it
// back; when none is free it creates one; surplus free objects are
// destroyed when they come back.  A pool is ready in all-zero storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/thread/thread.h"

struct obj_pool_entry;

struct obj_pool {
  int32_t max_entries;  // "%s.max_entries" (default 4); kept, not enforced
  int32_t max_free;     // "%s.max_free_entries" (default 2)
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
// The first creation fixes the pool's object size and destructor and reads
// "<name>.max_entries" and "<name>.max_free_entries".
void* obj_pool_create(obj_pool* pool, const char* name, size_t size, void (*destructor)(void*));

// Gives an object back; it is destroyed when more objects than the limit
// would then be free.
void obj_pool_return(void* object);

// Gives an object back for good (it is no longer usable): always destroyed.
void obj_pool_discard(void* object);
