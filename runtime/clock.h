// Clock: every module reads the time through clock_table, so that the time
// can come from a cheap counter-based source and tests can inject a clock.
#pragma once

#include <sys/time.h>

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

// Convenience readers through the table.
inline time_t clock_now() { return clock_table.time_hook(nullptr); }
inline struct timeval clock_now_tv() {
  struct timeval tv{};
  clock_table.gettimeofday_hook(&tv, nullptr);
  return tv;
}
