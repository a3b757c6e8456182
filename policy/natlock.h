// The two locks of the NAT tables, shared by the natpool.cf reader, the NAT
// step and the local allocator.
#pragma once

#include "runtime/thread/thread.h"

// Guards loading and every walk of the trees (and the statistics-daemon
// exchanges that a walk starts).
extern rmutex nat_config_lock;
// Guards the answer caches and the local allocations; taken inside
// nat_config_lock where both are held.
extern rmutex nat_cache_lock;
