// The gateway control daemon's program: start-up, the two query sockets,
// the select loop with its housekeeping, signals and the exits.
//
// One thread.  Signal handlers only record the signal (a flag and a byte
// on a pipe the loop waits on); the messages and exits that belong to a
// signal happen in the loop.
#pragma once

#include <sys/time.h>

#include <ctime>

struct fddesc;

// Runs the daemon; never returns.  The arguments are only handed on to
// daemonize.
[[noreturn]] void sarnex_main(int argc, char** argv);

// Closes the log and every descriptor and ends the process with the
// status, without running exit handlers.
[[noreturn]] void sarnex_exit(int status);

// Opens a listening query socket at the path: -1 when another copy answers
// a connect there (errno EADDRINUSE), or the socket cannot be made, bound
// under umask 077, given its group and mode, or listened on (errno says
// why); else the socket.  The mode is 0700, plus the group and the group's
// bits of the socket file it replaces, when there was one (logged).
int sarnex_listen(const char* path);

// Logs the start-up banner and checks, for at most 5 seconds, that it
// reached the shared log file; when it did not, writes the
// "609 syslog daemon not running" line there directly.
void startup_banner();

// The loop over the listening sockets (either may be -1) and the
// descriptor table.  A pass waits at most the given time (null: the
// daemon's own, 10 seconds, 1 after a failed accept).
void sarnex_loop_init(int main_socket, int gwp_socket);
void sarnex_loop_pass(const struct timeval* wait);

// After every pass: the LIST sweep, the 10-second tick (dump check,
// time-outs of client descriptors, connections the proxies no longer
// report) and the 60-second re-check.
void sarnex_housekeeping();

// "sarnex.dump" in the log directory asks for the rule base in
// "sarnex.dat" there.
void dump_check();

// A client descriptor past its deadline: logged and closed.
void fddesc_timeout(fddesc* d, time_t now);

// "S 0": closes every connection, tells the proxies, exits with status 0.
[[noreturn]] void sarnex_shutdown();

// The signal handler of SIGINT, SIGTERM, SIGQUIT and SIGUSR1: records.
void sarnex_signal_record(int sig);
// What an exit signal does, from the loop: "607 Daemon exited on signal
// (%d)"; SIGTERM removes the start-up marker and exits with status 1, the
// others abort.
[[noreturn]] void sarnex_signal_exit(int sig);
