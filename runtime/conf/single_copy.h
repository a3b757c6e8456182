// One running copy of a daemon.  The daemon holds a lock (flock) on the
// file "<name>.lock" in the log directory for its whole life; the kernel
// lets go of it when the process ends, however it ends (kill -9 too), so
// a start after a crash finds it free.  The file itself stays: removing
// it would let a later copy lock a new file while an earlier one still
// holds the old.  At every start the file is made the daemon's own, mode
// 0600, before it is locked: no other local user can open it and hold the
// lock to keep the daemon from starting.
//
// The lock is taken before the daemon detaches, so that whoever started a
// second copy is told; the detached process inherits it (a lock belongs to
// the open file, which the forks share) and holds it from then on.
#pragma once

enum single_copy_result {
  SINGLE_COPY_HELD = 1,     // this process holds the lock now
  SINGLE_COPY_RUNNING = 0,  // another running copy holds it
  SINGLE_COPY_ERROR = -1,   // the lock file cannot be opened, made the daemon's own or locked (errno)
};

// Takes the lock of the daemon called name; with path (when not null) the
// lock file's path for messages.  The descriptor stays open, close-on-exec.
single_copy_result single_copy_lock(const char* name, const char** path = nullptr);

// The start-up form: takes the lock of the daemon called name and returns
// true when this process holds it.  Otherwise it opens the log under name
// with the options (openlog's), says "303 <name> is already running", or
// "701 FATAL: can't lock <file>: <error>" when the lock cannot be had, on
// standard error and in the log, and returns false: the caller ends with
// status 1.
bool single_copy_start(const char* name, int log_options);
