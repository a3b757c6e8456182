// Padlocks: mutexes with a precedence.  With checking on, every thread keeps
// the set of precedences it holds, and taking a padlock whose precedence is
// not above all of them is logged with the caller's file and line, so that a
// lock-order fault shows in the log long before it deadlocks.
#pragma once

#include <cstdint>

#include "runtime/thread/thread.h"

// Precedences of the datagram engine's locks, taken lowest first.
enum padlock_precedence : int {
  PADLOCK_LISTENER = 4,
  PADLOCK_DISPATCH = 5,
  PADLOCK_CONNECTION_LIST = 6,
  PADLOCK_CONNECTION = 7,
  PADLOCK_PORTS = 8,
  PADLOCK_GLOBAL_TIMER = 10,
};

// All-zero storage is a working plain lock that takes no part in checking.
struct padlock {
  rmutex mutex;
  int release_count;  // raised by every release
  void* spare;        // always null
  uint32_t bit;       // 1 << precedence; 0 without padlock_init
  uint8_t held;       // set while some thread holds the lock
  uint8_t checking;   // 0 or 1
};

// A precedence outside 1..31 is reported and replaced by 1 (for 0) or 31.
// Result that of rmutex_init.
int padlock_init(padlock* lk, int precedence, int checking);
int padlock_destroy(padlock* lk);

// file may be null ("unknown" in messages).  Result that of rmutex_lock.
inline int padlock_grab(padlock* lk, const char* file, int line);
// Result: the release counter after the release.  Releasing a padlock that
// nobody holds is reported and changes nothing but the caller's mask.
inline int padlock_release(padlock* lk, const char* file, int line);

// The same with the precedence check: what the inline forms call for a
// padlock under checking, and for a release that finds it not held.
int padlock_grab_checked(padlock* lk, const char* file, int line);
int padlock_release_checked(padlock* lk, const char* file, int line);

// The held flag and the release counter are read by a releasing thread
// before it knows whether it holds the lock, so they are accessed
// atomically; plain loads and stores suffice because only the holder
// changes them.  Without checking a padlock costs its mutex and these.
inline int padlock_grab(padlock* lk, const char* file, int line) {
  if (__builtin_expect(lk->checking, 0)) return padlock_grab_checked(lk, file, line);
  const int rc = rmutex_lock(&lk->mutex);
  __atomic_store_n(&lk->held, static_cast<uint8_t>(1), __ATOMIC_RELAXED);
  return rc;
}

inline int padlock_release(padlock* lk, const char* file, int line) {
  if (__builtin_expect(lk->checking || !__atomic_load_n(&lk->held, __ATOMIC_RELAXED), 0))
    return padlock_release_checked(lk, file, line);
  __atomic_store_n(&lk->held, static_cast<uint8_t>(0), __ATOMIC_RELAXED);
  const int count = __atomic_load_n(&lk->release_count, __ATOMIC_RELAXED) + 1;
  __atomic_store_n(&lk->release_count, count, __ATOMIC_RELAXED);
  rmutex_unlock(&lk->mutex);
  return count;
}

// The calling thread's mask of precedence bits held under checking.
uint32_t padlock_thread_mask();

// Holds a padlock for the scope of a block, in the shape of
// std::unique_lock: it can give the padlock up before the block ends (and
// take it again), and releases it at the end only when it holds it.
// Messages name the place where the guard was made.
class padlock_guard {
 public:
  // The defaults take the caller's place (std::source_location is not
  // available to every compiler the project builds with).
  explicit padlock_guard(padlock& lk, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : lk_(lk), file_(file), line_(line) {
    lock();
  }
  ~padlock_guard() {
    if (held_) padlock_release(&lk_, file_, line_);
  }
  padlock_guard(const padlock_guard&) = delete;
  padlock_guard& operator=(const padlock_guard&) = delete;

  void lock() {
    padlock_grab(&lk_, file_, line_);
    held_ = true;
  }
  void unlock() {
    held_ = false;
    padlock_release(&lk_, file_, line_);
  }
  bool owns_lock() const { return held_; }

 private:
  padlock& lk_;
  const char* file_;
  int line_;
  bool held_ = false;
};
