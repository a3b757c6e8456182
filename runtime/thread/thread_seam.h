// Test seams of the threads back end: a replaceable thread start, a tap on
// the lazy initialisation of each rmutex, and a reset of the warning caps.
// Nothing in the programs calls them.
#pragma once

#include <pthread.h>

#include "runtime/thread/thread.h"

// Stands in for pthread_create inside thread_create; null restores it.
using thread_spawn_fn = int (*)(pthread_t* tid, const pthread_attr_t* attr, thread_start_fn start, void* arg);
void thread_seam_set_spawn(thread_spawn_fn fn);

// Called, under the global initialisation lock, with every rmutex that the
// first rmutex_lock or rmutex_trylock initialises; null: none.
using rmutex_init_tap_fn = void (*)(const rmutex* m);
void thread_seam_set_init_tap(rmutex_init_tap_fn fn);

// Sets the three unbalanced-use warning counters back to 0.
void thread_seam_reset_warnings();
