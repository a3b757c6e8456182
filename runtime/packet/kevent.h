// The firewall kernel's own events, as the log daemon receives them from
// the kernel module and logs them: each record (an event_record, event.h)
// is checked, looked up in the event catalogue by its code, formatted with
// the catalogue row's message and descriptor, and logged with the
// packet-check text, under the rate limits (name "kernel"), with identical
// consecutive events counted instead of logged again and gaps in the
// kernel's sequence numbers reported.
//
// The catalogue names every event (its name also makes its suppression key
// "quorlind.suppress.<NAME>"); the message formats this system knows are
// those of events 10 (SOURCE_ROUTE), 19 (PACKET_TO_RPC) and 28
// (ICMP_UNREACHABLE).  Every other event, and any code the catalogue does
// not have, is logged as "301 Internal warning: Unrecognised message code
// (N)".
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/packet/event.h"

// One catalogue row.  format and descriptor are null where this system
// does not know the event's message.
struct kevent_row {
  int id;
  const char* name;
  const char* format;
  const char* descriptor;
};

// The row of an event code; the catalogue's last row (id 0, no name, the
// "Unrecognised message code" message) for a code it does not have.
const kevent_row* kevent_find(int id);

// Checks a record as the kernel module hands it over (len bytes, host byte
// order): at least the 64-byte head and at most the 576-byte record, a
// captured length within the bytes given (and at most the length on the
// wire), a kernel text (code 20) of at most 24 characters.  Copies it to
// *out, the bytes it does not give cleared.  0, or -1 for a record that is
// none of these.
int kevent_decode(const void* data, size_t len, event_record* out);

// The event's message (the row's format filled from the record) into out;
// returns out.
char* kevent_message(char* out, size_t size, const event_record* rec);

// Logs one decoded event: a gap in the sequence numbers first ("343
// quorlind Warning: Kernel log queue overflow -- dropped N events"); then,
// unless its suppression key is true or it is event 9, 30 or 47 about a
// port on the no-report list, the message with its packet-check text and
// notes (the duplicates suppressed before it, the rate limit's), at the
// event's own time.
void kevent_log(const event_record* rec);

// Reads one record (a datagram) from the descriptor and logs it; a record
// that does not decode is refused with "301 Internal warning: Malformed
// kernel event record (N bytes) dropped" (under the rate limits).  1 when
// a datagram was read, 0 when none was waiting, -1 on a read error.
int kevent_receive(int fd);

// Test seam: forgets the sequence number and the duplicates, as in a new
// process.
void kevent_reset();
