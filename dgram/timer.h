// The engine's global timer and a small utility (the tick's length is in
// dgram/engine.h, for the programs' modules too).
//
// One thread wakes every 10 seconds and keeps the global tick by which
// connections measure their idleness ((now - timer start) / 10), then, in
// this order: re-reads the trace settings and refreshes NAT, flushes the
// rule cache when its interval has passed, times out and reaps connections,
// gives the program its periodic call and re-checks the shared log file.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <ctime>

#include "dgram/engine.h"
#include "runtime/thread/padlock.h"

// Guards the writing of the tick (precedence 10).
extern padlock dgram_timer_lock;

// Initialises the timer padlock and starts global_timer as a thread; a
// failure ends the process ("610 Internal error: can't create global timer
// thread", status 1).
void create_global_timer();

// The timer thread's body: never returns.
void* global_timer(void* unused);

// The timer's start: start time and previous tick time = now, then the
// trace settings are checked.  global_timer runs it first.
void global_timer_start(time_t now);

// One tick's duties at time now (what global_timer does after each sleep).
void global_timer_tick(time_t now);

// Re-checks the shared log file (its semaphore set and generation).
void timer_log_check(time_t now, time_t previous);

// "%s/%u": the dotted address and the port in host order.  Cut to the
// buffer; the buffer.
char* addr_port_text(char* buf, size_t size, const sockaddr_in* address);
