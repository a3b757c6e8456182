// Counter-based clock.  The time of day is interpolated from the processor's
// time-stamp counter between samples of the system's gettimeofday: a busy
// proxy reads the time once or more per datagram, and a counter read and a
// multiplication cost far less than a system call.
//
// The counter's rate is measured over spans of more than five and at most
// 600 seconds between accepted samples; only rates from 100 MHz to 1 GHz
// are trusted.  Between samples the clock extrapolates for at most one
// second; after that (and whenever the clock is not calibrated, its lock is
// busy or a time zone is asked for) a reading is a system call, which is
// always correct.
#include "runtime/log/clock.h"

#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/thread/thread.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

constexpr uint64_t kInitialWidthLimit = 20000;  // ticks a sample's system call may take
constexpr uint32_t kMinRate = 100000000;        // ticks per second
constexpr uint32_t kMaxRate = 1000000000;
constexpr int64_t kMinSpan = 5000000;  // microseconds
constexpr time_t kMaxSpan = 600;       // seconds

uint64_t read_counter() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return 0;  // no counter: samples are never accepted, every reading is a system call
#endif
}

int real_gettimeofday(struct timeval* tv, void* tz) {
  return gettimeofday(tv, static_cast<struct timezone*>(tz));
}

void real_machine(char* buf, size_t size) {
  struct utsname u;
  if (uname(&u) != 0) {
    snprintf(buf, size, "%s", "");
    return;
  }
  snprintf(buf, size, "%s", u.machine);
}

// Whether the sources are the real ones (clock_seconds may then read the
// system's seconds itself).
std::atomic<bool> src_real{true};
std::atomic<uint64_t (*)()> src_counter{read_counter};
std::atomic<int (*)(struct timeval*, void*)> src_gettimeofday{real_gettimeofday};
std::atomic<void (*)(char*, size_t)> src_machine{real_machine};

int system_gettimeofday(struct timeval* tv, void* tz) {
  return src_gettimeofday.load(std::memory_order_relaxed)(tv, tz);
}

time_t system_time(time_t* out) {
  struct timeval tv {};
  system_gettimeofday(&tv, nullptr);
  if (out) *out = tv.tv_sec;
  return tv.tv_sec;
}

struct clock_state {
  uint32_t rate;           // ticks per second; 0 while not calibrated
  uint32_t scale;          // microseconds per tick times 2^32; 0 while not calibrated
  struct timeval base_tv;  // start of the calibration span; seconds 0: none
  uint64_t base_counter;
  struct timeval ref_tv;  // last accepted sample
  uint64_t ref_counter;
  uint64_t width_limit;
  bool processor_checked;
};

constexpr clock_state kFresh = {0, 0, {0, 0}, 0, {0, 0}, 0, kInitialWidthLimit, false};

rmutex clock_lock;
clock_state st = kFresh;

void drop_base() { st.base_tv = {0, 0}; }

void uncalibrate() {
  st.rate = 0;
  st.scale = 0;
}

void calibrate_locked(const struct timeval* tv, uint64_t counter) {
  if (st.base_tv.tv_sec == 0) {
    st.base_tv = *tv;
    st.base_counter = counter;
  } else {
    const int64_t s = static_cast<int64_t>(tv->tv_sec) - st.base_tv.tv_sec;
    const int64_t e = s * 1000000 + (tv->tv_usec - st.base_tv.tv_usec);
    if (s < 0) {  // the system clock went back
      drop_base();
      uncalibrate();
    } else if (s > kMaxSpan) {
      drop_base();  // a new span begins; the rate found so far stays in use
    } else if (e > kMinSpan) {
      // A counter below the base (it was reset) gives no rate at all.
      const unsigned __int128 q = counter < st.base_counter
                                      ? ~static_cast<unsigned __int128>(0)
                                      : static_cast<unsigned __int128>(counter - st.base_counter) * 1000000 /
                                            static_cast<uint64_t>(e);
      if (q > UINT32_MAX) {
        drop_base();
        uncalibrate();
        return;
      }
      if (q < kMinRate || q > kMaxRate) {
        drop_base();
        uncalibrate();
      } else {
        st.rate = static_cast<uint32_t>(q);
        st.scale = static_cast<uint32_t>((static_cast<uint64_t>(1000000) << 32) / st.rate);
      }
    }
  }
  st.ref_counter = counter;
  st.ref_tv = *tv;
}

// The reference time plus the ticks since it, when fewer than a second's
// worth have passed.
bool extrapolate_locked(struct timeval* tv) {
  if (st.scale == 0) return false;
  const uint64_t ticks = src_counter.load(std::memory_order_relaxed)() - st.ref_counter;
  if ((ticks >> 32) != 0 || static_cast<uint32_t>(ticks) >= st.rate) return false;
  const uint64_t usec = (ticks * st.scale) >> 32;  // below 1000000 as ticks < rate
  tv->tv_sec = st.ref_tv.tv_sec;
  tv->tv_usec = st.ref_tv.tv_usec + static_cast<suseconds_t>(usec);
  while (tv->tv_usec >= 1000000) {
    tv->tv_usec -= 1000000;
    ++tv->tv_sec;
  }
  return true;
}

// Processors before the i586 have no time-stamp counter.
bool processor_has_counter() {
  char machine[65] = {};
  src_machine.load(std::memory_order_relaxed)(machine, sizeof machine);
  return strlen(machine) >= 2 && machine[1] > '4';
}

}  // namespace

clock_table_hooks clock_table = {tsc_time, tsc_gettimeofday};

int tsc_gettimeofday(struct timeval* tv, void* tz) {
  if (tz) return system_gettimeofday(tv, tz);
  // Never wait for the clock: a thread that finds it busy asks the system.
  if (rmutex_trylock(&clock_lock) != 0) return system_gettimeofday(tv, nullptr);

  if (extrapolate_locked(tv)) {
    rmutex_unlock(&clock_lock);
    return 0;
  }

  if (!st.processor_checked) {
    if (!processor_has_counter()) {
      __atomic_store_n(&clock_table.time_hook, &system_time, __ATOMIC_RELEASE);
      __atomic_store_n(&clock_table.gettimeofday_hook, &system_gettimeofday, __ATOMIC_RELEASE);
      rmutex_unlock(&clock_lock);
      return system_gettimeofday(tv, nullptr);
    }
    st.processor_checked = true;
  }

  // A sample is trusted only when the system call between the two counter
  // readings took no longer than half as much again as the last one.
  auto* counter = src_counter.load(std::memory_order_relaxed);
  const uint64_t before = counter();
  const int rc = system_gettimeofday(tv, nullptr);
  const uint64_t after = counter();
  if (rc == 0 && (before >> 32) == (after >> 32) && after > before && after - before < st.width_limit) {
    st.width_limit = (after - before) * 3 / 2;
    calibrate_locked(tv, before);
  }
  rmutex_unlock(&clock_lock);
  return rc;
}

time_t tsc_time(time_t* out) {
  struct timeval tv {};
  tsc_gettimeofday(&tv, nullptr);
  if (out) *out = tv.tv_sec;
  return tv.tv_sec;
}

time_t clock_seconds() {
  const auto hook = __atomic_load_n(&clock_table.time_hook, __ATOMIC_RELAXED);
  if (hook == tsc_time && src_real.load(std::memory_order_relaxed)) return time(nullptr);
  return hook(nullptr);
}

void tsc_calibrate(const struct timeval* tv, uint64_t counter) {
  rmutex_guard g(clock_lock);
  calibrate_locked(tv, counter);
}

void clock_set_sources(const clock_sources* sources) {
  rmutex_guard g(clock_lock);
  src_counter.store(sources && sources->counter ? sources->counter : read_counter);
  src_gettimeofday.store(sources && sources->system_gettimeofday ? sources->system_gettimeofday
                                                                 : real_gettimeofday);
  src_machine.store(sources && sources->machine ? sources->machine : real_machine);
  src_real.store(!sources || (!sources->counter && !sources->system_gettimeofday && !sources->machine));
  st = kFresh;
}

int64_t clock_monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
