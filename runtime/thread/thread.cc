// Threads back end over POSIX threads.
#include "runtime/thread/thread.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

#include "runtime/thread/fault.h"
#include "runtime/thread/thread_seam.h"

namespace {

// Guards only the lazy initialisation of rmutex and rcond records.
pthread_mutex_t threads_global_lock = PTHREAD_MUTEX_INITIALIZER;

// Only the first thread of a process (and whatever the system starts with
// it) is created at normal priority.
std::atomic<bool> first_thread_priority_pending{true};

std::atomic<thread_spawn_fn> spawn_hook{nullptr};
std::atomic<rmutex_init_tap_fn> init_tap{nullptr};

// Each report of unbalanced use is logged for its first 20 occurrences only.
// The counter stops at the cap so that it can never wrap round and start
// reporting again.
constexpr int kWarnCap = 20;
std::atomic<int> warn_trylock{0}, warn_lock{0}, warn_unlock{0};

bool under_cap(std::atomic<int>& counter) {
  int seen = counter.load(std::memory_order_relaxed);
  while (seen < kWarnCap) {
    if (counter.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// The marker is read outside any lock by every user of the record, so it is
// read and published atomically; the rest of the record is ordered by it.
bool rmutex_ready(const rmutex* m) { return __atomic_load_n(&m->initialised, __ATOMIC_ACQUIRE) != 0; }
bool rcond_ready(const rcond* c) { return (__atomic_load_n(&c->flags, __ATOMIC_ACQUIRE) & 1) != 0; }

// The global-lock messages of one operation.  The unlock message of
// rmutex_lock keeps its historical spelling.
struct lazy_texts {
  const char* lock_failed;
  const char* unlock_failed;
};

constexpr lazy_texts kLockTexts{
    "401 Internal error: can't lock global mutex in rmutex_lock (%d); continuing",
    "401 Internal error: can't unlock global mutex in rmutex_ock (%d); continuing"};
constexpr lazy_texts kTrylockTexts{
    "401 Internal error: can't lock global mutex in rmutex_trylock (%d); continuing",
    "401 Internal error: can't unlock global mutex in rmutex_trylock (%d); continuing"};
constexpr lazy_texts kWaitTexts{
    "401 Internal error: can't lock global mutex in rcond_wait (%d); continuing",
    "401 Internal error: can't unlock global mutex in rcond_wait (%d); continuing"};
constexpr lazy_texts kSignalTexts{
    "401 Internal error: can't lock global mutex in rcond_signal (%d); continuing",
    "401 Internal error: can't unlock global mutex in rcond_signal (%d); continuing"};

// The slow half of the mark-tested-twice initialisation, kept out of line so
// that the lock calls stay small.  A failure of the global lock is logged and
// the initialisation goes on; the lock is released only when it was taken.
template <typename Ready, typename Init>
__attribute__((noinline, cold)) void lazy_init(const lazy_texts& t, Ready ready, Init init) {
  int rc = pthread_mutex_lock(&threads_global_lock);
  if (rc != 0) fault_report(t.lock_failed, rc);
  if (!ready()) init();
  if (rc == 0 && (rc = pthread_mutex_unlock(&threads_global_lock)) != 0) fault_report(t.unlock_failed, rc);
}

inline void rmutex_lazy(rmutex* m, const lazy_texts& t) {
  if (__builtin_expect(rmutex_ready(m), 1)) return;
  lazy_init(
      t, [m] { return rmutex_ready(m); },
      [m] {
        rmutex_init(m, 1);
        if (rmutex_init_tap_fn tap = init_tap.load(std::memory_order_relaxed)) tap(m);
      });
}

inline void rcond_lazy(rcond* c, const lazy_texts& t) {
  if (__builtin_expect(rcond_ready(c), 1)) return;
  lazy_init(
      t, [c] { return rcond_ready(c); }, [c] { rcond_init(c); });
}

__attribute__((noinline, cold)) void report_taken(const rmutex* m, std::atomic<int>& counter) {
  if (under_cap(counter))
    fault_report("401 Internal error: mutex lock (%p) taken when lock count=%d", static_cast<const void*>(m),
                 m->lock_count);
}

__attribute__((noinline, cold)) void report_released(const rmutex* m) {
  if (under_cap(warn_unlock))
    fault_report("401 Internal error: mutex lock (%p) released when lock count=%d",
                 static_cast<const void*>(m), m->lock_count);
}

// Called only by the thread that has just taken the mutex.
inline void count_up(rmutex* m, std::atomic<int>& counter) {
  if (__builtin_expect(m->lock_count != 0, 0)) report_taken(m, counter);
  ++m->lock_count;
}

}  // namespace

int rmutex_init(rmutex* m, uint16_t marker) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  const bool have_attr = rc == 0;
  if (!have_attr) fault_report("401 Internal error: could not create mutex attributes (%d)", rc);
  rc = pthread_mutex_init(&m->mutex, have_attr ? &attr : nullptr);
  if (have_attr) {
    const int drc = pthread_mutexattr_destroy(&attr);
    if (drc != 0) fault_report("401 Internal error: could not delete mutex attributes (%d)", drc);
  }
  if (rc != 0) {
    fault_report("401 Internal error: mutex init failed: %s", strerror(rc));
    return 1;
  }
  m->lock_count = 0;
  __atomic_store_n(&m->initialised, marker, __ATOMIC_RELEASE);
  return 0;
}

int rmutex_lock(rmutex* m) {
  rmutex_lazy(m, kLockTexts);
  const int rc = pthread_mutex_lock(&m->mutex);
  if (__builtin_expect(rc != 0, 0)) {
    fault_report("401 Internal error: mutex lock failed: %s", strerror(rc));
    return 1;
  }
  count_up(m, warn_lock);
  return 0;
}

int rmutex_trylock(rmutex* m) {
  rmutex_lazy(m, kTrylockTexts);
  const int rc = pthread_mutex_trylock(&m->mutex);
  if (rc != 0) return rc;  // busy: no message, the holder's count stays
  count_up(m, warn_trylock);
  return 0;
}

int rmutex_unlock(rmutex* m) {
  if (__builtin_expect(m->lock_count != 1, 0)) report_released(m);
  --m->lock_count;
  const int rc = pthread_mutex_unlock(&m->mutex);
  if (__builtin_expect(rc != 0, 0)) {
    fault_report("401 Internal error: mutex unlock failed: %s", strerror(rc));
    return 1;
  }
  return 0;
}

int rmutex_destroy(rmutex* m) {
  const int rc = pthread_mutex_destroy(&m->mutex);
  if (rc != 0) {
    fault_report("401 Internal error: mutex release failed: %s", strerror(rc));
    return 1;
  }
  return 0;
}

void rmutex_assert_locked(rmutex* m, const char* file, int line) {
  if (__atomic_load_n(&m->lock_count, __ATOMIC_RELAXED) == 0)
    fault_report("401 Internal error: mutex %p not locked at %s:%d", static_cast<void*>(m), file, line);
}

int rcond_init(rcond* c) {
  const int rc = pthread_cond_init(&c->cond, nullptr);
  if (rc != 0) {
    fault_report("401 Internal error: could not initialize condition variable (%d)", rc);
    return rc;  // the bit stays clear: the next use tries again
  }
  __atomic_or_fetch(&c->flags, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
  return 0;
}

void rcond_wait(rcond* c, rmutex* m) {
  rcond_lazy(c, kWaitTexts);
  --m->lock_count;
  pthread_cond_wait(&c->cond, &m->mutex);
  ++m->lock_count;
}

void rcond_signal(rcond* c) {
  rcond_lazy(c, kSignalTexts);
  pthread_cond_signal(&c->cond);
}

namespace {

// The threads thread_create started that have not ended yet, for
// thread_alive: a signal probe of an ended thread's handle is undefined.
// Each record carries the start routine to its thread, which takes the
// record off the list when it ends, by returning or through thread_exit
// alike (the destructor of a thread-specific key runs on both ways out).
struct live_thread {
  live_thread* prev;
  live_thread* next;
  pthread_t id;
  thread_start_fn start;
  void* arg;
};

pthread_mutex_t live_lock = PTHREAD_MUTEX_INITIALIZER;
live_thread* live_head = nullptr;
pthread_key_t live_key;
bool live_key_made = false;
pthread_once_t live_once = PTHREAD_ONCE_INIT;

void live_unlink(live_thread* t) {
  if (t->prev)
    t->prev->next = t->next;
  else if (live_head == t)
    live_head = t->next;
  if (t->next) t->next->prev = t->prev;
  t->prev = t->next = nullptr;
}

void live_end(void* record) {
  auto* t = static_cast<live_thread*>(record);
  pthread_mutex_lock(&live_lock);
  live_unlink(t);
  pthread_mutex_unlock(&live_lock);
  delete t;
}

void live_make_key() { live_key_made = pthread_key_create(&live_key, live_end) == 0; }

void* live_start(void* record) {
  auto* t = static_cast<live_thread*>(record);
  const thread_start_fn start = t->start;
  void* const arg = t->arg;
  // Without the key the record cannot be taken off at the end: it goes
  // now, and the thread is not counted as alive.
  if (!live_key_made || pthread_setspecific(live_key, t) != 0) live_end(t);
  return start(arg);
}

}  // namespace

thread_id thread_create(thread_start_fn start, void* arg, int flags) {
  pthread_once(&live_once, live_make_key);
  auto* live = new (std::nothrow) live_thread{nullptr, nullptr, 0, start, arg};
  if (!live) {
    errno = ENOMEM;
    fault_report("401 Internal error: cannot create thread (%m)");
    errno = ENOMEM;
    return 0;
  }
  const bool detached = !(flags & THREAD_JOINABLE);
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  const bool have_attr = rc == 0;
  bool attr_detached = false;
  if (!have_attr) {
    errno = rc;
    fault_report("401 Internal error: could not create thread attributes (%m)");
  } else if (detached) {
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0)
      fault_report("401 Internal error: could not make thread detached upon creation (%d)", rc);
    else
      attr_detached = true;
  }

  // The first creation runs at normal priority; Linux keeps the nice value
  // per thread and a new thread inherits its creator's, so the new thread
  // starts at 0 and the creator goes back to its class right after.
  int restore = -1;
  if (first_thread_priority_pending.exchange(false)) {
    const int cls = get_priority_class();
    if (cls != 0) {
      restore = cls;
      set_priority_class(0);
    }
  }

  pthread_t tid = 0;
  // The new thread takes its record off the list only after it is on it.
  pthread_mutex_lock(&live_lock);
  const thread_spawn_fn spawn = spawn_hook.load(std::memory_order_relaxed);
  rc = spawn ? spawn(&tid, have_attr ? &attr : nullptr, live_start, live)
             : pthread_create(&tid, have_attr ? &attr : nullptr, live_start, live);
  if (rc == 0) {
    live->id = tid;
    live->next = live_head;
    if (live_head) live_head->prev = live;
    live_head = live;
  }
  pthread_mutex_unlock(&live_lock);
  if (rc != 0) delete live;
  if (restore >= 0) set_priority_class(restore);
  if (have_attr) {
    const int drc = pthread_attr_destroy(&attr);
    if (drc != 0) fault_report("401 Internal error: unable to delete thread attributes (%d)", drc);
  }
  // A thread that could not be detached through its attributes is detached
  // now, so that it never lingers unjoined.
  if (rc == 0 && detached && !attr_detached) pthread_detach(tid);

  errno = rc;
  if (rc != 0) {
    fault_report("401 Internal error: cannot create thread (%m)");
    return 0;
  }
  return tid;
}

thread_id thread_self() { return pthread_self(); }

namespace {

// Whether the thread is the caller or on the live list.  live_lock held.
bool alive_locked(thread_id id) {
  if (id == 0) return false;
  if (pthread_equal(id, pthread_self())) return true;
  const live_thread* t = live_head;
  while (t && !pthread_equal(t->id, id)) t = t->next;
  return t != nullptr;
}

}  // namespace

int thread_alive(thread_id id) {
  pthread_mutex_lock(&live_lock);
  const bool alive = alive_locked(id);
  pthread_mutex_unlock(&live_lock);
  return alive ? 1 : 0;
}

int thread_signal(thread_id id, int sig) {
  // Under the list's lock the thread cannot end and leave its handle to be
  // reused in between.
  pthread_mutex_lock(&live_lock);
  const int rc = alive_locked(id) ? pthread_kill(id, sig) : ESRCH;
  pthread_mutex_unlock(&live_lock);
  if (rc == 0) return 0;
  errno = rc;
  return -1;
}

void thread_exit(void* value) { pthread_exit(value); }

int thread_key_create(thread_key* key, void (*destructor)(void*)) {
  pthread_key_t k;
  const int rc = pthread_key_create(&k, destructor);
  if (rc == 0) *key = k;
  return rc;
}

int thread_key_delete(thread_key key) { return pthread_key_delete(key); }

int thread_setspecific(thread_key key, const void* value) { return pthread_setspecific(key, value); }

void* thread_getspecific(thread_key key) { return pthread_getspecific(key); }

void thread_seam_set_spawn(thread_spawn_fn fn) { spawn_hook.store(fn); }

void thread_seam_set_init_tap(rmutex_init_tap_fn fn) { init_tap.store(fn); }

void thread_seam_reset_warnings() {
  warn_trylock.store(0);
  warn_lock.store(0);
  warn_unlock.store(0);
}
