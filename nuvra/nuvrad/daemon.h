// nuvrad, the out-of-band login daemon: start-up, its datagram socket on
// 127.0.0.1 and the loop that serves one request at a time and sweeps idle
// sessions every 5 seconds.
//
// One thread; no signal of its own is handled (SIGPIPE is ignored, SIGHUP
// ignored from the detach on, the others act as the system makes them).
#pragma once

#include <cstdint>

// Runs the daemon; never returns.  The arguments are only handed on to
// daemonize.  Exits with 0 when "nuvrad" is false, with 1 when it cannot
// start (no configuration directory, no session table, no socket).
[[noreturn]] void nuvrad_main(int argc, char** argv);

// The daemon's UDP socket, bound to 127.0.0.1 at the service's port; -1
// after "401 Internal error: Unable to create socket for nuvrad port: ..."
// or "401 Internal error: Unable to bind to nuvrad port: ..." went to the
// log and to standard error.  The port is stored in *port.
int open_daemon_socket(uint16_t* port);

// One pass of the loop: waits up to wait_ms for a request, handles it, and
// sweeps sessions idle over 120 seconds once the current time is past the
// next sweep time (5 seconds after the last sweep).
void serve_pass(int fd, int wait_ms);
[[noreturn]] void serve_loop(int fd);
// Test seam: the next pass sweeps.
void serve_reset();
