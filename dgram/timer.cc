/*
 * Drives the engine's periodic work from one thread: global_timer_start sets the time base once,
 * then global_timer_tick runs after each sleep with the clock's current reading. The tick is
 * computed from elapsed time and not counted, so a late wake-up does not make it lag behind.
 */
#include "dgram/timer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "dgram/driver.h"
#include "dgram/options.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "dgram/trace.h"
#include "dgram/vconn.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/log/morvalog.h"
#include "runtime/thread/thread.h"

padlock dgram_timer_lock;

namespace {

// Written only by the timer thread.
time_t timer_start;
time_t previous_tick;

}  // namespace

void create_global_timer() {
  // The padlock must be ready before the thread exists, because each tick grabs it.
  padlock_init(&dgram_timer_lock, PADLOCK_GLOBAL_TIMER, dgram_options.troubleshoot);
  if (!thread_create(global_timer, nullptr, 0))
    fatal_exit(1, "610 Internal error: can't create global timer thread");
}

void global_timer_start(time_t now) {
  timer_start = now;
  previous_tick = now;
  trace_recheck();
}

void* global_timer(void*) {
  global_timer_start(clock_now());
  for (;;) {
    dgram_seam.timer_sleep(TIMER_TICK_SECONDS);
    global_timer_tick(clock_now());
  }
  return nullptr;
}

void global_timer_tick(time_t now) {
  // Integer division drops the started interval: 25 seconds after the start the tick is 2.
  const int tick = static_cast<int>((now - timer_start) / TIMER_TICK_SECONDS);
  padlock_grab(&dgram_timer_lock, __FILE__, __LINE__);
  dgram_global_tick.store(tick);
  padlock_release(&dgram_timer_lock, __FILE__, __LINE__);

  trace_recheck();
  rule_cache_flush_check(now);
  vconn_timeout_scan(tick, now, previous_tick);
  if (const on_timer_fn hook = dgram_options.hooks.on_timer) hook(now, previous_tick);
  timer_log_check(now, previous_tick);
  // Last: a statistics daemon that does not answer holds the tick up to a
  // second.
  if (const auto check = dgram_seam.stats.check) check();
  // Moved on only now, because the scan, the hook and the log check above take the previous tick's
  // time. It gets the time the tick began, so the duties' own duration counts towards the next
  // interval.
  previous_tick = now;
}

void timer_log_check(time_t, time_t) { morvalog_open(0); }

char* addr_port_text(char* buf, size_t size, const sockaddr_in* address) {
  if (!buf || size == 0) return buf;
  char a[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &address->sin_addr, a, sizeof a);
  snprintf(buf, size, "%s/%u", a, static_cast<unsigned>(ntohs(address->sin_port)));
  return buf;
}
