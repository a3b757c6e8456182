// Daemon renewal: the process-wide counters that the control server reports
// and changes (the reconfigure generation and the connection count), and
// the list of configuration files a daemon depends on.
//
// The self-renewal facility (a daemon restarting a fresh copy of itself
// and handing over its listening sockets) is not built: no program of the
// system sets it up.
#pragma once

// Moves the reconfigure generation on (the control server's "RECONFIG").
void csvr_reconfigure();

// The reconfigure generation: a main loop that remembers the value it last
// acted on reconfigures once when it finds another, however many
// "RECONFIG" commands came in between.
int csvr_reconfigure_generation();

// The connection count that "CONCOUNT" reports (nothing changes it in this
// system, so it reads 0).
int csvr_connection_count();

// Adds a signed amount to the connection count; positive amounts also grow
// the running total and the maximum.  No program of the system calls it.
void csvr_connection_adjust(int amount);

// Adds the path to the list of watched files (once per path), recording its
// current modification time and inode.  Allocation failures are ignored.
void csvr_watch_file(const char* path);

// 1 when the path is on the list of watched files (for tests).
int csvr_watching(const char* path);
