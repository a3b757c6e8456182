// Single-threaded back end, linked by sarnex, nuvrad and nuvraui.  These
// programs never start a thread, so locks are taken at once, waits return at
// once and per-thread data lives in one process-wide table.  The lock count
// still catches unbalanced use: a second lock of a held rmutex succeeds and
// is reported.  Nothing here touches the C library's pthread functions,
// which the crypto and directory libraries keep using for real.
#include <cerrno>
#include <csignal>

#include "runtime/thread/fault.h"
#include "runtime/thread/thread.h"

namespace {

// Each report of unbalanced use is logged for its first 20 occurrences; the
// counter stops there so that it never wraps round.
constexpr int kWarnCap = 20;
int warn_trylock = 0, warn_lock = 0, warn_unlock = 0;

bool under_cap(int& counter) {
  if (counter >= kWarnCap) return false;
  ++counter;
  return true;
}

void count_up(rmutex* m, int& counter) {
  if (m->lock_count != 0 && under_cap(counter))
    fault_report("401 Internal error: mutex lock (%p) taken when lock count=%d", static_cast<void*>(m),
                 m->lock_count);
  ++m->lock_count;
}

constexpr unsigned kKeySlots = 1024;
struct key_slot {
  bool in_use;
  void (*destructor)(void*);
  const void* value;
};
key_slot key_table[kKeySlots];

}  // namespace

int rmutex_init(rmutex* m, uint16_t marker) {
  m->lock_count = 0;
  m->initialised = marker;
  return 0;
}

int rmutex_lock(rmutex* m) {
  if (!m->initialised) rmutex_init(m, 1);
  count_up(m, warn_lock);
  return 0;
}

int rmutex_trylock(rmutex* m) {
  if (!m->initialised) rmutex_init(m, 1);
  count_up(m, warn_trylock);
  return 0;
}

int rmutex_unlock(rmutex* m) {
  if (m->lock_count != 1 && under_cap(warn_unlock))
    fault_report("401 Internal error: mutex lock (%p) released when lock count=%d", static_cast<void*>(m),
                 m->lock_count);
  --m->lock_count;
  return 0;
}

int rmutex_destroy(rmutex*) { return 0; }

void rmutex_assert_locked(rmutex* m, const char* file, int line) {
  if (m->lock_count == 0)
    fault_report("401 Internal error: mutex %p not locked at %s:%d", static_cast<void*>(m), file, line);
}

int rcond_init(rcond* c) {
  c->flags |= 1;
  return 0;
}

void rcond_wait(rcond* c, rmutex*) {
  if (!(c->flags & 1)) rcond_init(c);
}

void rcond_signal(rcond* c) {
  if (!(c->flags & 1)) rcond_init(c);
}

// A single-threaded program has no way to run a second thread: refuse.
thread_id thread_create(thread_start_fn, void*, int) {
  errno = ENOSYS;
  fault_report("401 Internal error: cannot create thread (%m)");
  errno = ENOSYS;
  return 0;
}

thread_id thread_self() { return 1; }

// The one thread there is.
int thread_alive(thread_id id) { return id == 1 ? 1 : 0; }

int thread_signal(thread_id id, int sig) {
  if (id != 1) {
    errno = ESRCH;
    return -1;
  }
  return raise(sig) == 0 ? 0 : -1;
}

// The single thread goes on: there is nothing else to end.
void thread_exit(void*) {}

int thread_key_create(thread_key* key, void (*destructor)(void*)) {
  for (unsigned k = 0; k < kKeySlots; ++k) {
    if (key_table[k].in_use) continue;
    key_table[k] = {true, destructor, nullptr};
    *key = k;
    return 0;
  }
  return EAGAIN;
}

int thread_key_delete(thread_key key) {
  if (key >= kKeySlots || !key_table[key].in_use) return EINVAL;
  key_table[key].in_use = false;
  key_table[key].destructor = nullptr;
  return 0;
}

int thread_setspecific(thread_key key, const void* value) {
  if (key >= kKeySlots) return EINVAL;
  key_table[key].value = value;
  return 0;
}

void* thread_getspecific(thread_key key) {
  if (key >= kKeySlots) return nullptr;
  return const_cast<void*>(key_table[key].value);
}
