// Engine start-up and the main thread's packet loop.
//
// A program sets dgram_prefix, fills a proxy_options record (its hooks, and
// the settings dgram_read_options reads) and calls dgram_start, which
// detaches, installs the record, sets up every engine structure, opens the
// packet driver, starts the timer thread and the authorization queue, and
// runs the main loop until the process ends.
#pragma once

#include "dgram/options.h"

struct dgram_packet;

// Start-up; never returns.  argc and argv are passed along, not used.
[[noreturn]] void dgram_start(int argc, char** argv, const proxy_options* options);

// The main loop; never returns.
[[noreturn]] void dgram_main_loop();

// Reads the authorization-thread limit ("<prefix>.csvr.max_conns", default
// 256; 0 means no limit) and the pause after a new connection
// ("<prefix>.time_wait_thread", milliseconds, default 1), negative values
// taken as 0, and logs both.
void dgram_read_thread_settings();

// The main loop's state, and one pass of it (a seam for tests: the loop is
// dgram_loop_init and then dgram_loop_pass for ever).
struct dgram_loop {
  dgram_packet* packet;  // the receive packet
  int errors;            // consecutive driver errors
  int last_generation;   // the reconfigure generation last acted on; -1 at first
};

// Allocates the receive packet ("701 FATAL: can't allocate memory for
// packet buffer", status 1, when it cannot) and notes the main thread.
void dgram_loop_init(dgram_loop* loop);

// A reconfiguration when one was asked for (and no driver error is
// pending), one read of the driver with a 10-second wait, dispatch of what
// came or recovery from a failed read:
//
//   2nd error in a row     the driver reopened, the filters installed again
//   3rd, 4th               closed, a pause of that many seconds, reopened
//   5th                    "701 FATAL: Unrecoverable errors communicating
//                          with VPN driver; quitting", status 1
//
// then the receive packet readied for the next read.
void dgram_loop_pass(dgram_loop* loop);

// The wait of one driver read.
constexpr int DGRAM_READ_WAIT_MS = 10000;
