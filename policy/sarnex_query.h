// Gateway-control query client: one request line to sarnex over the Unix
// stream socket "sarnsock" in the configuration directory, one answer line
// back.  The process has one channel, shared by every thread and used by one
// query at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Longest request line sarnex reads, newline not counted; sarnex closes a
// connection whose line grows beyond it.
constexpr size_t SARNEX_LINE_MAX = 3099;

// Attempts to connect and write before a query gives up.
constexpr int SARNEX_QUERY_ATTEMPTS = 15;

// Sends the request (one line, newline included) and reads the answer into
// the buffer, NUL-terminated.  0 when an answer was read; -1 with errno set
// otherwise: ENOENT no socket file, ENAMETOOLONG a socket path longer than a
// Unix address holds, EPIPE sarnex closed the connection before the answer's
// newline, ENOMEM an answer that fills the whole buffer, EINVAL a request
// that is not one line of at most SARNEX_LINE_MAX characters (never sent),
// else the error of the last failed connect or write.
int sarnex_query(const char* request, char* answer, size_t size);

// Keep-open mode of the channel: 0 closes it after every answer, 1 keeps it
// open until mode 0 is asked for, -1 keeps it open for the rest of the
// process (later calls do nothing).  Mode 0 closes an open channel at once.
void sarnex_query_keep_open(int mode);

// Reads one answer through the reader into the buffer: until a read brings
// a newline, or the buffer is full.  The reader returns like read(2).
// Result: the bytes read (answer NUL-terminated), or -1 with errno EPIPE
// (end of stream before the newline), ENOMEM (the buffer filled and its
// last byte is not NUL) or the reader's error.
using sarnex_read_fn = ssize_t (*)(void* source, char* buf, size_t size);
ssize_t sarnex_read_answer(sarnex_read_fn read, void* source, char* answer, size_t size);

// Test seams.  The pause between attempts (microseconds); null restores the
// real sleep.
using sarnex_pause_fn = void (*)(unsigned long usec);
void sarnex_query_set_pause(sarnex_pause_fn pause);
// Back to the state of a new process: channel closed, mode 0, random
// generator not seeded, log switch not read.
void sarnex_query_test_reset();
