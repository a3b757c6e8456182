// Threads, mutexes, condition variables and per-thread data.
//
// Two link-time back ends implement these calls: the threads back end
// (library runtime_threads) over POSIX threads for the proxies, and the
// single-threaded back end (library runtime_single) for sarnex, nuvrad and
// nuvraui, where every lock succeeds at once and nothing ever waits.
#pragma once

#include <pthread.h>

#include <cstdint>

using thread_id = pthread_t;  // 0: no thread
using thread_start_fn = void* (*)(void*);

// A mutex that is ready in all-zero storage (initialised on first use) and
// keeps a lock count that catches unbalanced use.
struct rmutex {
  pthread_mutex_t mutex;
  uint16_t initialised;  // 0 until initialised, then the marker (always 1)
  int8_t lock_count;     // 0 free, 1 held; anything else is unbalanced use
};

// A condition variable that is ready in all-zero storage.
struct rcond {
  pthread_cond_t cond;
  uint8_t flags;  // bit 0: initialised
};

constexpr int THREAD_JOINABLE = 8;

thread_id thread_create(thread_start_fn start, void* arg, int flags);
thread_id thread_self();
// 1 while a thread that thread_create started has not ended (and for the
// calling thread itself), else 0.
int thread_alive(thread_id id);
// Sends the signal to a thread that thread_alive finds alive: 0, or -1
// with errno ESRCH when it is not.
int thread_signal(thread_id id, int sig);
void thread_exit(void* value);  // returns in the single-threaded back end

int set_priority_class(int cls);
int get_priority_class();

int rmutex_init(rmutex* m, uint16_t marker);
int rmutex_lock(rmutex* m);
int rmutex_trylock(rmutex* m);
int rmutex_unlock(rmutex* m);
int rmutex_destroy(rmutex* m);
void rmutex_assert_locked(rmutex* m, const char* file, int line);

int rcond_init(rcond* c);
void rcond_wait(rcond* c, rmutex* m);
void rcond_signal(rcond* c);

// Per-thread data under keys (the process-wide key table of the
// single-threaded back end has 1024 slots).
using thread_key = unsigned int;
int thread_key_create(thread_key* key, void (*destructor)(void*));
int thread_key_delete(thread_key key);
int thread_setspecific(thread_key key, const void* value);
void* thread_getspecific(thread_key key);

// RAII holder of an rmutex for the scope of a block.
class rmutex_guard {
 public:
  explicit rmutex_guard(rmutex& m) : m_(m) { rmutex_lock(&m_); }
  ~rmutex_guard() { rmutex_unlock(&m_); }
  rmutex_guard(const rmutex_guard&) = delete;
  rmutex_guard& operator=(const rmutex_guard&) = delete;

 private:
  rmutex& m_;
};
