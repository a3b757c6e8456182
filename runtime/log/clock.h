// Clock: every module reads the time through clock_table, so that the time
// can come from a cheap counter-based source and tests can inject a clock.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

struct clock_table_hooks {
  time_t (*time_hook)(time_t* out);
  int (*gettimeofday_hook)(struct timeval* tv, void* tz);
};

extern clock_table_hooks clock_table;

int tsc_gettimeofday(struct timeval* tv, void* tz);
time_t tsc_time(time_t* out);
void tsc_calibrate(const struct timeval* tv, uint64_t counter);

// Test seam: where the clock reads its counter, the system's time of day
// and the machine name (as uname() gives it).  A null table or null member
// selects the real source.  Setting the sources also forgets every
// calibration and the processor check, so the clock starts afresh.
struct clock_sources {
  uint64_t (*counter)();
  int (*system_gettimeofday)(struct timeval* tv, void* tz);
  void (*machine)(char* buf, size_t size);
};
void clock_set_sources(const clock_sources* sources);

// Whole seconds for tests of age at that grain (the expiry of cached
// answers), as cheaply as the clock allows: while the table holds the
// counter clock over the real sources, the system's own count of seconds
// (kept by its timer tick, read without a call; it may lag the time of day
// by that tick), else the table's time_hook, so that an injected clock is
// obeyed.
time_t clock_seconds();

// Milliseconds of the monotonic clock, for the deadlines of waits: a change
// of the time of day must not move them.  Not through the table.
int64_t clock_monotonic_ms();

// Convenience readers through the table.
inline time_t clock_now() { return clock_table.time_hook(nullptr); }
inline struct timeval clock_now_tv() {
  struct timeval tv {};
  clock_table.gettimeofday_hook(&tv, nullptr);
  return tv;
}
