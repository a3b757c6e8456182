// Refusal lines at a bounded rate.  A daemon logs every peer it refuses,
// but a peer that keeps trying must not fill the log: a sender's refusal is
// logged at most once a minute, the refusals in between are counted, and
// the count goes out in a line of its own right after the sender's next
// logged refusal, with that line's code:
//
//   "512 336 more refused attempts from user 65534 were not logged"
//
// Senders are told apart by a short text ("user 65534", "address 192.0.2.9").
// The table has a fixed number of places, so a flood of distinct senders
// cannot grow it: once every place holds a sender logged within its
// minute, further senders share one more place, "other senders".
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int64_t REFUSAL_INTERVAL = 60;  // seconds
inline constexpr size_t REFUSAL_SENDERS = 64;
// Characters of a sender's text that tell it apart (and that the count
// line repeats).
inline constexpr size_t REFUSAL_SENDER_MAX = 63;

struct refusal_sender {
  char name[REFUSAL_SENDER_MAX + 1];
  int64_t logged_at;    // seconds, when its last line went out
  uint64_t suppressed;  // refusals since then that were not logged
  bool used;
};

struct refusal_table {
  refusal_sender senders[REFUSAL_SENDERS];
  refusal_sender others;  // senders the table had no place for
};

// What to do with one refusal.
struct refusal_verdict {
  bool log;                // log this refusal's line now
  uint64_t suppressed;     // with log: refusals not logged since the last line
  const char* counted_as;  // with suppressed: the sender the count line names
};

// Decides about a refusal of the sender at now (seconds).  Not locked: one
// table, one thread, or the caller's lock.  A place is taken over from a
// sender whose minute has passed, first from one without unlogged
// refusals; when none is free the refusal counts for "other senders".
refusal_verdict refusal_admit(refusal_table* table, const char* sender, int64_t now);

// The count line for a verdict with refusals not logged, under the code of
// the line it follows (the three digits that begin that line's text, else
// 512): "<code> <n> more refused attempts from <sender> were not logged".
// snprintf's result.
int refusal_count_line(char* buf, size_t size, const char* line, uint64_t suppressed, const char* sender);

// The process's own table, under its lock, on the monotonic clock.
//
// refusal_log logs the refusal's line (a format with its three-digit code,
// as log_message takes it) when the sender's minute allows, followed by the
// count line when refusals went unlogged.
void refusal_log(const char* sender, const char* format, ...) __attribute__((format(printf, 2, 3)));
// For a program that writes its lines itself: the verdict on the process's
// table (counted_as is copied into name, room bytes).
refusal_verdict refusal_due(const char* sender, char* name, size_t room);
// Test seam: forgets every sender of the process's table.
void refusal_reset();
// Test seam: the process's table reads its clock that many seconds on from
// now (a test need not wait out a minute).  refusal_reset sets it back.
void refusal_test_advance(int64_t seconds);
