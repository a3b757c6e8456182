// Threads back end over POSIX threads.
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "runtime/log.h"
#include "runtime/thread.h"

namespace {

pthread_mutex_t threads_global_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> first_thread_priority_pending{true};

// Each report of unbalanced use is logged for its first 20 occurrences.
constexpr int kWarnCap = 20;
// One counter per operation, shared by every mutex in the process, so a single misused mutex can
// use up the reports of the others.
std::atomic<int> warn_trylock{0}, warn_lock{0}, warn_unlock{0};

bool under_cap(std::atomic<int>& counter) {
  // fetch_add returns the old count: 0 to 19 pass, and the 21st call reads 20 and is refused.
  return counter.fetch_add(1, std::memory_order_relaxed) < kWarnCap;
}

// Pairs with the release store at the end of rmutex_init: a thread that sees the marker also sees
// the finished pthread mutex.
bool rmutex_ready(const rmutex* m) { return __atomic_load_n(&m->initialised, __ATOMIC_ACQUIRE) != 0; }
bool rcond_ready(const rcond* c) { return (__atomic_load_n(&c->flags, __ATOMIC_ACQUIRE) & 1) != 0; }

// Names of the operations in the global-lock messages; the unlock message of
// rmutex_lock keeps its historical spelling.
struct lazy_names {
  const char* lock_name;
  const char* unlock_name;
};

// Double-checked initialisation: the first test skips the global lock once the object is ready,
// and the second, under the lock, stops two threads that both failed the first from initialising
// it twice. When the global lock can't be taken, init still runs and the unlock is skipped.
template <typename Ready, typename Init>
void lazy_init(const lazy_names& n, Ready ready, Init init) {
  if (ready()) return;
  int rc = pthread_mutex_lock(&threads_global_lock);
  if (rc != 0)
    log_message("401 Internal error: can't lock global mutex in %s (%d); continuing", n.lock_name, rc);
  if (!ready()) init();
  if (rc == 0 && (rc = pthread_mutex_unlock(&threads_global_lock)) != 0)
    log_message("401 Internal error: can't unlock global mutex in %s (%d); continuing", n.unlock_name,
                rc);
}

void rmutex_lazy(rmutex* m, const lazy_names& n) {
  lazy_init(n, [m] { return rmutex_ready(m); }, [m] { rmutex_init(m, 1); });
}

void rcond_lazy(rcond* c, const lazy_names& n) {
  lazy_init(n, [c] { return rcond_ready(c); }, [c] { rcond_init(c); });
}

// Runs with the mutex already held, which is what protects the plain increment. A count other than
// 0 here means that earlier locks and unlocks didn't pair up.
void count_up(rmutex* m, std::atomic<int>& counter) {
  if (m->lock_count != 0 && under_cap(counter))
    log_message("401 Internal error: mutex lock (%p) taken when lock count=%d", static_cast<void*>(m),
                m->lock_count);
  ++m->lock_count;
}

}  // namespace

// The marker must be nonzero, since 0 reads as not initialised and the next lock would set the
// mutex up again. Without an attribute object the mutex gets the default attributes.
int rmutex_init(rmutex* m, uint16_t marker) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  bool have_attr = rc == 0;
  if (!have_attr) log_message("401 Internal error: could not create mutex attributes (%d)", rc);
  rc = pthread_mutex_init(&m->mutex, have_attr ? &attr : nullptr);
  if (have_attr) {
    int drc = pthread_mutexattr_destroy(&attr);
    if (drc != 0) log_message("401 Internal error: could not delete mutex attributes (%d)", drc);
  }
  if (rc != 0) {
    log_message("401 Internal error: mutex init failed: %s", strerror(rc));
    return 1;
  }
  m->lock_count = 0;
  __atomic_store_n(&m->initialised, marker, __ATOMIC_RELEASE);
  return 0;
}

int rmutex_lock(rmutex* m) {
  rmutex_lazy(m, {"rmutex_lock", "rmutex_ock"});
  int rc = pthread_mutex_lock(&m->mutex);
  if (rc != 0) {
    log_message("401 Internal error: mutex lock failed: %s", strerror(rc));
    return 1;
  }
  count_up(m, warn_lock);
  return 0;
}

// Hands back the pthread code itself, such as EBUSY for a mutex that is taken, where rmutex_lock
// turns every failure into 1. The count changes only on success.
int rmutex_trylock(rmutex* m) {
  rmutex_lazy(m, {"rmutex_trylock", "rmutex_trylock"});
  int rc = pthread_mutex_trylock(&m->mutex);
  if (rc != 0) return rc;
  count_up(m, warn_trylock);
  return 0;
}

int rmutex_unlock(rmutex* m) {
  if (m->lock_count != 1 && under_cap(warn_unlock))
    log_message("401 Internal error: mutex lock (%p) released when lock count=%d", static_cast<void*>(m),
                m->lock_count);
  // Must come before the unlock: afterwards another thread may hold the mutex and be changing the
  // count.
  --m->lock_count;
  int rc = pthread_mutex_unlock(&m->mutex);
  if (rc != 0) {
    log_message("401 Internal error: mutex unlock failed: %s", strerror(rc));
    return 1;
  }
  return 0;
}

int rmutex_destroy(rmutex* m) {
  int rc = pthread_mutex_destroy(&m->mutex);
  if (rc != 0) {
    log_message("401 Internal error: mutex release failed: %s", strerror(rc));
    return 1;
  }
  return 0;
}

// Shows only that some thread holds the mutex, not that the caller does, and a failed check is
// logged without stopping.
void rmutex_assert_locked(rmutex* m, const char* file, int line) {
  if (__atomic_load_n(&m->lock_count, __ATOMIC_RELAXED) == 0)
    log_message("401 Internal error: mutex %p not locked at %s:%d", static_cast<void*>(m), file, line);
}

int rcond_init(rcond* c) {
  int rc = pthread_cond_init(&c->cond, nullptr);
  if (rc != 0) {
    log_message("401 Internal error: could not initialize condition variable (%d)", rc);
    return rc;
  }
  // Sets bit 0 alone and keeps the other flags; the release store publishes the finished condition
  // variable to rcond_ready.
  __atomic_store_n(&c->flags, static_cast<uint8_t>(c->flags | 1), __ATOMIC_RELEASE);
  return 0;
}

// The caller holds m. The wait gives the mutex up, so the count drops first; otherwise the next
// thread to lock it would find 1 and log an imbalance. Wakeups can be spurious, so callers retest
// their condition.
void rcond_wait(rcond* c, rmutex* m) {
  rcond_lazy(c, {"rcond_wait", "rcond_wait"});
  --m->lock_count;
  pthread_cond_wait(&c->cond, &m->mutex);
  ++m->lock_count;
}

void rcond_signal(rcond* c) {
  rcond_lazy(c, {"rcond_signal", "rcond_signal"});
  pthread_cond_signal(&c->cond);
}

// Class 0 is nice 0, class 1 is nice -10 (favoured) and class 2 is nice 10.
int set_priority_class(int cls) {
  static const int nice_of[] = {0, -10, 10};
  if (cls < 0 || cls > 2) return -1;
  return setpriority(PRIO_PROCESS, 0, nice_of[cls]);
}

int get_priority_class() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  // -1 is both a valid nice value and getpriority's failure result; either way the class is 0.
  if (nice < -1) return 1;
  if (nice > 0) return 2;
  return 0;
}

thread_id thread_create(thread_start_fn start, void* arg, int flags) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  bool have_attr = rc == 0;
  if (!have_attr) {
    errno = rc;
    log_message("401 Internal error: could not create thread attributes (%m)");
  } else if (!(flags & THREAD_JOINABLE)) {
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) log_message("401 Internal error: could not make thread detached upon creation (%d)", rc);
  }

  // Only the first thread of a process (and the machinery started with it)
  // is created at normal priority.
  int restore = -1;
  // The exchange lets exactly one caller see true, even when several threads create their first
  // thread at once.
  if (first_thread_priority_pending.exchange(false)) {
    int cls = get_priority_class();
    if (cls != 0) {
      restore = cls;
      set_priority_class(0);
    }
  }

  pthread_t tid = 0;
  rc = pthread_create(&tid, have_attr ? &attr : nullptr, start, arg);
  if (restore >= 0) set_priority_class(restore);
  if (have_attr) {
    int drc = pthread_attr_destroy(&attr);
    if (drc != 0) log_message("401 Internal error: unable to delete thread attributes (%d)", drc);
  }
  // pthread_create returns its error instead of setting errno, and %m reads errno. It is set again
  // after the log call, which may change it, so callers can read it when the result is 0.
  errno = rc;
  if (rc != 0) {
    log_message("401 Internal error: cannot create thread (%m)");
    errno = rc;
    return 0;
  }
  return tid;
}

thread_id thread_self() { return pthread_self(); }

void thread_exit(void* value) { pthread_exit(value); }

int thread_key_create(thread_key* key, void (*destructor)(void*)) {
  pthread_key_t k;
  int rc = pthread_key_create(&k, destructor);
  if (rc == 0) *key = k;
  return rc;
}

int thread_key_delete(thread_key key) { return pthread_key_delete(key); }

int thread_setspecific(thread_key key, const void* value) { return pthread_setspecific(key, value); }

void* thread_getspecific(thread_key key) { return pthread_getspecific(key); }
