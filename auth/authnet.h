// Talking to an authentication server within a deadline: connect, send a
// whole request, receive a whole reply record, over TCP or UDP.  Every call
// returns by the deadline at the latest, so that a silent or stalled server
// holds up its caller for the time the caller allows and no longer.
//
// Nothing here logs: requests carry passwords and shared secrets, so the
// caller reports failures in its own words (errno tells which).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A point in time on the monotonic clock (unaffected by clock changes and
// by the injected clock of tests), in milliseconds.
struct authnet_deadline {
  int64_t at_ms;
};

// The deadline ms milliseconds from now.
authnet_deadline authnet_deadline_in(int ms);

// Milliseconds left before the deadline, 0 once it has passed.
int authnet_remaining_ms(authnet_deadline deadline);

// A socket of the type (SOCK_STREAM or SOCK_DGRAM) connected to the
// address, non-blocking and close-on-exec: the descriptor, or -1 with errno
// (ETIMEDOUT when the deadline passed first, ECONNREFUSED, ...).  When
// in_progress is given, it tells a failure of the connect call itself
// (false) from one that came while waiting for the connect to complete
// (true), for callers that report the two differently.
int authnet_connect(int type, const sockaddr_in* to, authnet_deadline deadline, bool* in_progress = nullptr);

// Sends all len bytes (a stream) or one datagram of len bytes: 0, or -1 with
// errno (ETIMEDOUT, EPIPE, EMSGSIZE for a datagram sent short, ...).
int authnet_send(int fd, const void* data, size_t len, authnet_deadline deadline);

// Reads exactly len bytes of a stream: 0, or -1 with errno: ETIMEDOUT when
// the deadline passed first, ECONNRESET when the peer closed before the
// record was whole.
int authnet_recv_exact(int fd, void* buf, size_t len, authnet_deadline deadline);

// Reads one datagram: its length, or -1 with errno: ETIMEDOUT when none came
// in time, EMSGSIZE when it was longer than size (it is dropped, never
// taken cut), ECONNREFUSED when the peer's port is closed.
ssize_t authnet_recv_datagram(int fd, void* buf, size_t size, authnet_deadline deadline);
