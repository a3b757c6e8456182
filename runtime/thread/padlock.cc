#include "runtime/thread/padlock.h"

#include <cstdint>
#include <cstdlib>

#include "runtime/thread/fault.h"

// The per-thread mask of precedence bits held, stored as the key's value.
thread_key padlockTSLIndex;

namespace {

// Creates the key once per process; without it no lock order can be
// checked, and the engine does not run unchecked by accident.
void padlock_key_create() {
  static const bool made = [] {
    if (thread_key_create(&padlockTSLIndex, nullptr) != 0) {
      fault_report("701 FATAL: can't allocate memory - padlockTSLIndex");
      fault_exit(1);
    }
    return true;
  }();
  (void)made;
}

uint32_t mask_get() {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(thread_getspecific(padlockTSLIndex)));
}

void mask_set(uint32_t mask) {
  thread_setspecific(padlockTSLIndex, reinterpret_cast<const void*>(static_cast<uintptr_t>(mask)));
}

const char* caller_file(const char* file) { return file ? file : "unknown"; }

// The held flag and the counter: see padlock.h.
bool held(const padlock* lk) { return __atomic_load_n(&lk->held, __ATOMIC_RELAXED) != 0; }
void set_held(padlock* lk, bool on) {
  __atomic_store_n(&lk->held, static_cast<uint8_t>(on), __ATOMIC_RELAXED);
}

}  // namespace

int padlock_init(padlock* lk, int precedence, int checking) {
  padlock_key_create();
  if (precedence < 1 || precedence > 31) {
    fault_report(
        "401 Internal error: padlock_init called with invalid lock precedence %d. Must be between 1 and 31",
        precedence);
    precedence = precedence == 0 ? 1 : 31;
  }
  __atomic_store_n(&lk->release_count, 0, __ATOMIC_RELAXED);
  lk->spare = nullptr;
  lk->bit = 1u << precedence;
  set_held(lk, false);
  lk->checking = checking ? 1 : 0;
  return rmutex_init(&lk->mutex, 1);
}

int padlock_destroy(padlock* lk) { return rmutex_destroy(&lk->mutex); }

int padlock_grab_checked(padlock* lk, const char* file, int line) {
  // The mask changes only under checking, so that an unchecked padlock costs
  // no more than its mutex.
  if (lk->checking) {
    const uint32_t mask = mask_get();
    if ((mask & ~(lk->bit - 1)) != 0)
      fault_report(
          "301 Internal warning: attempt to get synchronization lock at priority 0x%x while higher priority "
          "lock held at priority 0x%x (padlock_grab: caller id string \"%s %d\").",
          lk->bit, mask, caller_file(file), line);
    mask_set(mask | lk->bit);
  }
  const int rc = rmutex_lock(&lk->mutex);
  set_held(lk, true);
  return rc;
}

int padlock_release_checked(padlock* lk, const char* file, int line) {
  // Read before the unlock: a record guarded by its own padlock may be freed
  // by the next holder as soon as the mutex is free.
  const bool checking = lk->checking;
  const uint32_t bit = lk->bit;
  int count;
  if (!held(lk)) {
    // Unlocking a mutex that nobody holds is undefined and would unbalance
    // its lock count for good: report it and leave the lock alone.
    fault_report(
        "401 Internal error: attempt to release a lock that is not held. Deadlock may result. "
        "(padlock_release, caller id string: \"%s %d\")",
        caller_file(file), line);
    count = __atomic_load_n(&lk->release_count, __ATOMIC_RELAXED);
  } else {
    set_held(lk, false);
    count = __atomic_load_n(&lk->release_count, __ATOMIC_RELAXED) + 1;
    __atomic_store_n(&lk->release_count, count, __ATOMIC_RELAXED);
    rmutex_unlock(&lk->mutex);
  }
  if (checking) mask_set(mask_get() & ~bit);
  return count;
}

uint32_t padlock_thread_mask() {
  padlock_key_create();
  return mask_get();
}
