// The engine's trace file: "<log directory>/<prefix>.log", switched on by
// "<prefix>.tracefiles" (default off) with the detail of
// "<prefix>.traceverbosity" (default 600).  A line is written when the
// verbosity reaches its level:
//
//   100   connections created, closed and authorized, filter listings
//   600   the decisions taken for every datagram
//   1000  authorization queue events
//
// Each line is the time, ": " and the text, written unbuffered in one write.
// The file is emptied whenever it is (re)opened.  Every engine thread
// writes to it; the settings are read again when config.cf changes.
#pragma once

#include <atomic>
#include <cstdio>

// Trace verbosity levels.
constexpr int TRACE_CONNECTIONS = 100;
constexpr int TRACE_DATAGRAMS = 600;
constexpr int TRACE_QUEUE = 1000;

// Builds the path and the key names from the program prefix and the log
// directory and opens the file as the settings say.
void trace_init();

// Reads the two settings.  Trace files on and the file open: only the new
// verbosity is taken.  Otherwise the file is (re)opened, truncated; a
// failure logs "401 Internal error: could not open trace file %s (%m)".
// Trace files off, or the open failed: the file is closed and the verbosity
// becomes 0.
void trace_open();

// When config.cf changed (tested at most every 9 seconds): trace_open.  Then
// the NAT tables are refreshed.
void trace_recheck();

// Writes the current time, ": ", the formatted text and a newline to the
// stream, then flushes; nothing for a null stream.
void trace_log(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The stream when a trace file is open and the verbosity reaches level,
// else null; and the writer of one line (trace_log with the line).  What
// the engine's seams trace with.
FILE* trace_stream(int level);
void trace_line(FILE* stream, const char* line);

// The verbosity in effect: 0 whenever no file is open (set after the
// stream is in place, cleared before it goes).  Read for every datagram.
extern std::atomic<int> trace_level;

// Whether trace_stream would give a stream for the level, without a call.
inline bool trace_due(int level) { return trace_level.load(std::memory_order_relaxed) >= level; }

// The verbosity in effect (0 while no file is open) and the file's path
// ("" before trace_init).
int trace_verbosity();
const char* trace_path();

// Test seam: forget the change test of config.cf, so that the next
// trace_recheck reads the settings.
void trace_recheck_reset();
