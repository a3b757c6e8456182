// Statistics daemon client: one text datagram "%d %s" (sequence number,
// command) to 127.0.0.1 at the service "velmar-statsd" (default port 480),
// one answer: the same sequence number, "Y" or "N", and an optional text.
// Every program reaches the daemon only through these calls; "N", no
// answer and every failure read alike.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest command a request may carry.
constexpr size_t STATSD_MAX_COMMAND = 492;

// Sends the command and waits for its answer: try k (from 0) waits up to
// k + 1 seconds.  1 for a "Y" answer, 0 for "N", no answer or any failure.
// With a buffer of size 1 or more, the answer's text after "Y"/"N" is copied
// into it (cut to size, empty when there is none); without an answer the
// buffer is left alone.
int statsd_request(char* answer, size_t size, const char* command, int tries);

// statsd_request without an answer buffer.
int statsd_command(const char* command, int tries);

// One answer datagram, read: the sequence number, Y or N, and where the
// free text begins (it runs to the end of the datagram).
struct statsd_answer {
  int32_t seq;
  int yes;         // 1 for "Y", 0 for "N"
  size_t text_at;  // offset of the text in the datagram
};

// 0 when the datagram is an answer (first word a decimal number, second
// word beginning with "Y" or "N"), else -1.  Words are separated by blanks,
// CR, LF or tabs; the text begins after one separator that follows the
// second word.
int statsd_answer_parse(const char* data, size_t len, statsd_answer* out);

// What the client saw of the daemon's life, for the shared statistics areas
// (stats_shared.h), which follow a daemon that restarted.  Every request of
// the process has a number, counted from 1 (unlike the sequence number on
// the wire it never wraps).

// The number of this thread's last request, 0 before its first.
uint64_t statsd_last_request();

// The number of the last request that was answered after one or more
// requests went unanswered (the daemon answers again after a silence), 0
// when none was.
uint64_t statsd_returned_at();

// Whether the last request went unanswered.
bool statsd_silent();

// The text of an "N" answer by which the daemon says that it maps no shared
// statistics area of the process a request names: it has not seen that
// process's "M" requests, or it started again since.
constexpr const char* STATSD_UNKNOWN_AREA = "unknown area";

// The number of the last request answered so, 0 when none was.
uint64_t statsd_unknown_area_at();

// Test seam: the wait for the answer of one try.  Called with the socket and
// the milliseconds left of the try; the result is that of poll(): above 0
// readable, 0 time-out, below 0 failure.  Null restores the real wait.
using statsd_wait_fn = int (*)(int fd, int timeout_ms);
void statsd_set_wait_hook(statsd_wait_fn fn);
