// Log record engine: formats one record per message and delivers it to the
// shared log file or the log daemon's socket.  Provides the standard
// openlog/syslog family under its own names.
//
// The process's openlog, closelog, syslog, vsyslog and setlogmask (and the
// fortified __syslog_chk and __vsyslog_chk) are this engine's, with C
// linkage, so that every caller in the process (libraries included) logs
// through it.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "runtime/log/log.h"

// openlog option: append records to the shared log file "logfile" in the log
// directory instead of sending them to the log daemon's socket.
constexpr int MORVALOG_DIRECT = 0x80;

// openlog option of a program that may have no log it can reach: the web
// login, which the web server runs as a user who may not write the shared
// log file.  A record that neither the log daemon's socket nor the shared
// log file takes goes to standard error (which the web server keeps in its
// error log) in the file's own form, and counts as delivered; only a record
// that standard error does not take either is lost and counted.
constexpr int MORVALOG_STDERR_LAST = 0x100;

// What the engine takes from the layers above it, handed over by
// runtime_start: the log directory (its inode keys the shared log file's
// semaphore set), the shared log file, the log daemon's socket,
// "logfile.decimal_seconds" (1: the time carries milliseconds), whether
// the calling thread is loading the configuration these come from, and
// where work for the end of the process is registered (the flush of held
// records).  Each is asked when the engine first needs it, never while the
// engine holds its lock.  host is the name records carry, up to its first
// dot.  Until the sources are handed over a record is kept by its thread
// and delivered with the thread's first record after.
struct morvalog_sources {
  const char* (*log_dir)();
  const char* (*logfile)();
  const char* (*socket_path)();
  int (*decimal_seconds)();
  int (*loading_settings)();
  void (*at_exit)(void (*work)());
};
void morvalog_start(const morvalog_sources& sources, const char* host);

// Formats and delivers one record.  stamp may be null (current time).  In
// either mode the process id follows the ident ("ident[pid]: ") only with
// LOG_PID; the log daemon tells who sent a socket record by the sender's
// credentials, not by what the record names.
void syslog_core(const log_timestamp* stamp, int priority, const char* format, va_list args);

// openlog with its result: the descriptor now open (the shared log file's in
// direct mode, else the socket), or -1.
int morvalog_openlog(const char* ident, int options, int facility);

// The buffered form of direct mode (no program of the system switches it
// on): records collect in a 16384-byte buffer and are appended to the
// shared log file in one piece when the next record would not fit, when
// the clock's second has changed since the last write, when a record of
// priority LOG_NOTICE or more severe is added, and at process exit (also
// when the log is closed or buffering is switched off).  A batch the file
// does not take goes record by record the ordinary way.  Outside direct
// mode records are not held.  0, or -1 when no buffer could be had once,
// which switches buffering off for good.
int morvalog_set_buffered(int on);

// The shared log file.  morvalog_open opens it (or checks that the one open
// is still the current generation) and returns its descriptor, or -1; a
// non-zero create flag is the log daemon's: it makes a new semaphore set.
// morvalog_lock takes the file's semaphore and returns the descriptor (-1:
// nothing is held); morvalog_release gives the semaphore back and counts the
// record.  morvalog_newfile moves the generation on after the log daemon has
// put a new file in place, and reopens.
int morvalog_open(int create);
int morvalog_lock();
void morvalog_release();
void morvalog_newfile();

// Appends one whole record (a line) to the shared log file under its
// semaphore, as the log daemon does with what reaches its socket; a short
// write is taken back.  0, or -1 when it was not written.
int morvalog_append(const char* data, size_t len);

// A record that reaches no log (the file, the socket, the file again) is
// counted; the next record delivered is followed by "301 Internal warning:
// N records lost".

// The semaphore set in use (-1: none known).
int morvalog_semaphore_set();

// Test seam: when set, called with the priority (facility included) and the
// final message text (codes checked, newlines flattened, no time or ident)
// of every record that passes the priority mask, before it is delivered.
// The tap must be safe to call from any thread.
using morvalog_tap_fn = void (*)(int priority, const char* text);
void morvalog_set_tap(morvalog_tap_fn tap);
