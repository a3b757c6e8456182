// Process control: detaching from the terminal, the fatal-signal handler,
// the child reaper, signal installation, closing inherited descriptors, the
// descriptor-table size and the classification of socket errors.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

// Detaches the process: fork (the parent exits 0), new process group,
// SIGHUP ignored, fork again, optionally /dev/null on descriptors 0 to 2,
// directory "/" and creation mask 027.  0 in the surviving process.  A
// failed step is logged ("401 Internal error: %s: %M") when log_failures is
// set, then ends the process with exit_status, or returns -1 with errno set
// when exit_status is 0.  argc and argv are not used.
int daemonize(int close_std, int exit_status, int log_failures, int already_detached, int argc, char** argv);

// Whether the configuration directory is there, for a daemon about to
// start: 0, or -1 after "701 FATAL: configuration directory %s: %m" went to
// the log and to standard error.
int daemon_check_config_dir();

// With "trap.catch" (default true): fatal_signal_handler for SIGSEGV,
// SIGBUS, SIGTRAP and SIGILL.  Always: SIGPIPE ignored and child_reaper on
// SIGCHLD (its report pipe is made first).
void install_fatal_handlers();

// Logs "401 Internal error: Process terminating with signal %d %s%s" with
// the registers of the fault, then aborts.  Never returns.
void fatal_signal_handler(int sig, siginfo_t* info, void* context);

// Called by fatal_signal_handler before it logs, with the signal and a
// cleared 256-byte buffer whose text is appended to the line.
extern void (*fatal_signal_hook)(int sig, char* text);

// Register text of a fault: "[<cause> at eip=0x..: eax=0x.., ..., esp=0x..] "
// with the x86_64 registers under those labels.  Result: its length.
size_t fatal_register_text(const ucontext_t* uc, char* buf, size_t size);

// The child reaper.  child_reaper is a SIGCHLD handler that only reaps
// ended children, counts them and queues their wait statuses, waking the
// report pipe.  The program's own loop waits for reaper_fd() to become
// readable and then calls reaper_report(), which logs for each queued child
// "%d Child process (%d) killed, signal %d" (341 for SIGKILL and SIGTERM,
// else 601) or "602 Child process (%d) exited (%d)" (nothing for exit 0),
// calls the child-exit callback, and returns how many children it reported.
void child_reaper(int sig);
int reaper_fd();  // read end of the report pipe (made on first use)
int reaper_report();
unsigned long reaper_count();  // children reaped so far
using reaper_callback_fn = void (*)(pid_t pid, int status);
void reaper_set_callback(reaper_callback_fn fn);

// Installs a handler with an empty mask and SA_RESTART (none for SIGALRM,
// so that it interrupts blocking calls).  Result: the previous handler, or
// SIG_ERR with errno from sigaction.
using signal_handler_fn = void (*)(int);
signal_handler_fn bsdsignal(int sig, signal_handler_fn handler);
// The same without SA_RESTART for any signal.
signal_handler_fn signal_install_norestart(int sig, signal_handler_fn handler);

// The end of a process.  A daemon's threads keep running while one of them
// decides that the process ends, so the end must not run destructors or
// library exit handlers under their feet (a lock another thread holds, a
// table it still walks).  The work a process must do before it ends
// (writing the lines of open records, flushing held log records) is
// registered here and run exactly once, by whichever comes first: proc_exit,
// proc_exit_signal, or a plain exit() on a single-threaded path.
//
// proc_at_exit registers fn; the work runs in the reverse order of
// registration, as atexit's does.  At most 16 functions; registering the
// same function twice keeps one.
void proc_at_exit(void (*fn)());
// Runs the registered work once; later calls (from any thread) return at
// once, or wait until the first caller has finished it.
void proc_exit_work();
// 1 once a thread has begun to end the process.
int proc_exiting();
// Ends the process with status: the first caller, on any thread, runs the
// exit work, flushes standard I/O and ends the process at once (_exit).  A
// thread that calls it after that waits for the end and never returns.
[[noreturn]] void proc_exit(int status);
// The same, ending the process by sig with its default action (so the
// parent sees the signal), or with status 128 + sig if the signal does not
// end it.
[[noreturn]] void proc_exit_signal(int sig);

// Descriptor set for closeallfds: 1024 descriptors, bit n of word n / 32.
constexpr int CLOSEALL_FDS = 1024;
struct fd_keep_set {
  uint32_t words[CLOSEALL_FDS / 32];
};
inline void fd_keep_add(fd_keep_set& s, int fd) { s.words[fd / 32] |= 1u << (fd % 32); }

// The highest descriptor known to be in use (raised by the control server).
extern int highest_open_fd;

// Closes descriptors 0 to 1023 but the kept ones (keep may be null) and the
// child reaper's report pipe; stops early after 20 failed closes in a row
// once at or beyond highest_open_fd.
void closeallfds(const fd_keep_set* keep);

// The open-descriptor limit clamped to 0 .. 1024, under the name the
// libraries in the process call.
extern "C" int getdtablesize(void) noexcept;

// Classifies errno after a failed socket call: 2 interrupted (retry at once),
// 1 transient (try later), 0 peer gone, -1 unexpected (logged with the
// operation, file and line when op is not null).  errno is kept.
int report_socket_error(const char* op, const char* file, int line);
