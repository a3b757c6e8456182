/*
 * Sends a request over a loopback UDP socket and waits for the datagram that the request's match
 * callback accepts. udpclient_exchange opens the socket when needed, then sends once per try and
 * hands the wait to wait_answer, which loops over wait, receive and match until the deadline. The
 * socket and the cached port stay in the udpclient between exchanges. No lock guards them; only
 * the wait hook is atomic.
 */
#include "runtime/net/udpclient.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/net/sockutil.h"

namespace {

int real_wait(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms);
}

void close_socket(int fd) {
  if (close(fd) != 0) {
    char err[128];
    log_message("401 Internal error: Error closing socket %d (%s) at %s line %d", fd,
                strerror_r(errno, err, sizeof err), __FILE__, __LINE__);
  }
}

enum class wait_result { answered, timed_out, failed };

// Waits until the deadline for the datagram the request takes as its
// answer.
wait_result wait_answer(udpclient& c, const udpclient_request& req, int try_index, int64_t deadline,
                        size_t* len) {
  const udpclient_wait_fn hook = c.wait.load();
  const udpclient_wait_fn wait = hook ? hook : real_wait;
  for (;;) {
    // Worked out anew on each pass from the fixed deadline: in a 2000 ms try, a stray datagram
    // after 600 ms leaves 1400.
    const int64_t left = deadline - clock_monotonic_ms();
    if (left <= 0) return wait_result::timed_out;
    const int r = wait(c.fd, static_cast<int>(left));
    if (r == 0) return wait_result::timed_out;
    if (r < 0) {
      if (errno == EINTR) continue;
      return c.ops->fault(req.ctx, udpclient_fault::wait, try_index, r) == udpclient_then::go_on
                 ? wait_result::timed_out
                 : wait_result::failed;
    }
    // MSG_TRUNC gives the datagram's whole length, so one longer than the
    // room is seen rather than read as a shorter one.
    ssize_t n = recv(c.fd, req.rx, req.room, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      // A wake-up can leave nothing to read; MSG_DONTWAIT then gives EAGAIN instead of blocking
      // past the deadline.
      if (errno == EAGAIN || errno == EINTR) continue;
      if (c.ops->fault(req.ctx, udpclient_fault::receive, try_index, n) == udpclient_then::go_on) continue;
      return wait_result::failed;
    }
    if (static_cast<size_t>(n) > req.room) {
      if (!c.ops->cut_long) {
        c.ops->fault(req.ctx, udpclient_fault::too_long, try_index, n);
        continue;
      }
      // With room 512 and a datagram of 700 bytes, n was 700 but rx holds 512; uncut, the NUL
      // below would land outside rx.
      n = static_cast<ssize_t>(req.room);
    }
    req.rx[n] = '\0';
    // A late answer to an earlier try arrives on the same socket, so match alone decides whether
    // it counts.
    if (!req.match(req.ctx, req.rx, static_cast<size_t>(n))) continue;
    *len = static_cast<size_t>(n);
    return wait_result::answered;
  }
}

}  // namespace

bool udpclient_open(udpclient& c, void* ctx) {
  if (c.fd >= 0) return true;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    c.ops->fault(ctx, udpclient_fault::create, -1, fd);
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(service_port(c.ops->service, c.ops->default_port, &c.port_cache));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // Before the close, which could change the errno the hook reads.
    c.ops->fault(ctx, udpclient_fault::connect, -1, -1);
    close_socket(fd);
    return false;
  }
  c.fd = fd;
  return true;
}

udpclient_result udpclient_exchange(udpclient& c, const udpclient_request& req, int tries, size_t* len,
                                    int* timeouts) {
  if (timeouts) *timeouts = 0;
  if (!udpclient_open(c, req.ctx)) return udpclient_result::failed;
  for (int k = 0; k < tries; ++k) {
    const ssize_t sent = send(c.fd, req.data, req.len, MSG_NOSIGNAL);
    // The cast keeps the comparison signed: as unsigned, a sent of -1 would look larger than any
    // length.
    if (sent < static_cast<ssize_t>(req.len)) {
      if (c.ops->fault(req.ctx, udpclient_fault::send, k, sent) == udpclient_then::go_on) continue;
      return udpclient_result::failed;
    }
    // Three tries wait at most 1, 2 and 3 seconds, 6 in all.
    const int64_t deadline = clock_monotonic_ms() + static_cast<int64_t>(k + 1) * 1000;
    switch (wait_answer(c, req, k, deadline, len)) {
      case wait_result::answered:
        return udpclient_result::answered;
      case wait_result::failed:
        return udpclient_result::failed;
      case wait_result::timed_out:
        if (timeouts) ++*timeouts;
        break;
    }
  }
  // Also reached when tries is 0 or less, with nothing sent.
  return udpclient_result::no_answer;
}

// wait_answer loads the hook once, so a change takes effect from the next try.
void udpclient_set_wait(udpclient& c, udpclient_wait_fn fn) { c.wait.store(fn); }

void udpclient_reset(udpclient& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  c.port_cache = 0;
}
