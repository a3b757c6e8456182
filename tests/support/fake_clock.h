// Injects a settable clock into clock_table for the lifetime of the object.
#pragma once

#include <atomic>

#include "runtime/log/clock.h"

// Keeps the fake time in process-wide atomics, because the hooks are plain functions with no
// object to reach. The constructor sets the time before it installs the hooks, and the destructor
// puts the saved table back. Overlapping instances share one time and must end in reverse order.
class FakeClock {
 public:
  explicit FakeClock(time_t start = 1000000000, long usec = 0) {
    now_sec().store(start);
    now_usec().store(usec);
    saved_ = clock_table;
    clock_table.time_hook = fake_time;
    clock_table.gettimeofday_hook = fake_gettimeofday;
  }
  ~FakeClock() { clock_table = saved_; }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void set(time_t sec, long usec = 0) {
    now_sec().store(sec);
    now_usec().store(usec);
  }
  // Leaves the microseconds alone: 1000000000 s and 5 us becomes 1000000002 s and 5 us after
  // advance(2).
  void advance(time_t sec) { now_sec().fetch_add(sec); }
  time_t now() const { return now_sec().load(); }

 private:
  static std::atomic<time_t>& now_sec() {
    static std::atomic<time_t> v{0};
    return v;
  }
  static std::atomic<long>& now_usec() {
    static std::atomic<long> v{0};
    return v;
  }
  static time_t fake_time(time_t* out) {
    time_t t = now_sec().load();
    if (out) *out = t;
    return t;
  }
  static int fake_gettimeofday(struct timeval* tv, void*) {
    tv->tv_sec = now_sec().load();
    tv->tv_usec = now_usec().load();
    return 0;
  }
  clock_table_hooks saved_;
};
