// Interim clock: the table points at the system calls until the
// counter-based clock is in place.
#include "runtime/clock.h"

namespace {
int sys_gettimeofday(struct timeval* tv, void* tz) { return gettimeofday(tv, static_cast<struct timezone*>(tz)); }
time_t sys_time(time_t* out) { return time(out); }
}  // namespace

clock_table_hooks clock_table = {sys_time, sys_gettimeofday};

int tsc_gettimeofday(struct timeval* tv, void* tz) { return sys_gettimeofday(tv, tz); }

time_t tsc_time(time_t* out) {
  struct timeval tv{};
  tsc_gettimeofday(&tv, nullptr);
  if (out) *out = tv.tv_sec;
  return tv.tv_sec;
}

void tsc_calibrate(const struct timeval*, uint64_t) {}
