// Engine process state that the engine's modules share: the program the
// engine runs and its options, the generations and the global tick, and
// the authorization queue with its thread limit.  Variables only; start-up
// fills them.
#pragma once

#include <atomic>

#include "dgram/engine.h"
#include "dgram/options.h"
#include "runtime/container/thread_queue.h"

// The program the engine runs, as start-up (or a test) was handed it; null
// until then.  Variables only: the packet layers, which read this state,
// hold their own records, so the state refers to no layer.
extern const dgram_program* dgram_prog;

// The program prefix: log identity and first component of the engine's
// configuration keys ("tavrin", "fesslid", "olvast").
inline const char* dgram_prefix() { return dgram_prog->prefix; }

// The engine's copy of the program's options.
extern proxy_options dgram_options;

// Bumped by every reconfiguration the main loop carries out and stamped
// into each new connection.
extern std::atomic<int> dgram_config_generation;

// (now - timer start) / 10, written by the timer thread, read anywhere.
extern std::atomic<int> dgram_global_tick;

// The authorization queue, and the limit of its threads above which a new
// connection is only queued when a worker is idle (0: no limit, unless the
// program's thread choices test the limit as read).
extern thread_queue dgram_auth_queue;
extern int dgram_thread_limit;

// Milliseconds the main thread pauses after creating a connection.
extern int dgram_time_wait_ms;

// The thread that runs the main loop (0 until it starts).
extern thread_id dgram_main_thread;
