// Deadline-bounded socket calls for the authentication mechanisms.
#include "auth/authnet.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "runtime/log/clock.h"

namespace {

// Waits for the events on the descriptor: 0 when ready, -1 with errno
// (ETIMEDOUT once the deadline has passed).
int wait_for(int fd, short events, authnet_deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each pass, so signals that interrupt the wait cannot
    // stretch it. Past the deadline it is 0, and poll still reports a descriptor that is ready
    // already.
    const int n = poll(&p, 1, authnet_remaining_ms(deadline));
    // An error or hang-up also counts as ready; the caller's next socket call then picks up the
    // actual error.
    if (n > 0) return 0;
    if (n == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (errno != EINTR) return -1;
  }
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

authnet_deadline authnet_deadline_in(int ms) { return {clock_monotonic_ms() + (ms > 0 ? ms : 0)}; }

int authnet_remaining_ms(authnet_deadline deadline) {
  const int64_t left = deadline.at_ms - clock_monotonic_ms();
  // Never negative, since poll would take that as a wait without end, and capped because poll
  // takes an int.
  return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int authnet_connect(int type, const sockaddr_in* to, authnet_deadline deadline, bool* in_progress) {
  if (in_progress) *in_progress = false;
  const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do rc = connect(fd, reinterpret_cast<const sockaddr*>(to), sizeof *to);
  while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno == EINPROGRESS) {
    if (in_progress) *in_progress = true;
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means that the connect has finished; SO_ERROR tells how. If the wait itself
    // fails, rc stays -1 and errno keeps its reason, such as ETIMEDOUT.
    if (wait_for(fd, POLLOUT, deadline) == 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
      rc = err ? -1 : 0;
      errno = err;
    }
  }
  if (rc < 0) {
    // close may overwrite errno, which the caller needs.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int authnet_send(int fd, const void* data, size_t len, authnet_deadline deadline) {
  int type = 0;
  socklen_t tl = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) < 0) return -1;
  const auto* p = static_cast<const char*>(data);
  size_t sent = 0;
  do {
    // Without MSG_NOSIGNAL, a stream closed by the peer would raise SIGPIPE instead of failing
    // with EPIPE.
    const ssize_t n = send(fd, p + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!would_block(errno) || wait_for(fd, POLLOUT, deadline) < 0) return -1;
      continue;
    }
    // The remainder cannot follow later: it would go out as a datagram of its own.
    if (type == SOCK_DGRAM && static_cast<size_t>(n) != len) {
      errno = EMSGSIZE;
      return -1;
    }
    // A stream may take part of the data: if 4 of 10 bytes went, the next pass offers the 6 from p
    // + 4.
    sent += static_cast<size_t>(n);
  } while (sent < len);
  return 0;
}

int authnet_recv_exact(int fd, void* buf, size_t len, authnet_deadline deadline) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    // Asks for no more than the record still lacks, so bytes of a following record stay in the
    // socket.
    const ssize_t n = recv(fd, p + got, len - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      errno = ECONNRESET;
      return -1;
    }
    if (errno == EINTR) continue;
    if (!would_block(errno) || wait_for(fd, POLLIN, deadline) < 0) return -1;
  }
  return 0;
}

ssize_t authnet_recv_datagram(int fd, void* buf, size_t size, authnet_deadline deadline) {
  for (;;) {
    // With MSG_TRUNC the result is the datagram's full length even when the buffer is smaller: 600
    // bytes arriving for a size of 512 give 600, hence EMSGSIZE. An empty datagram is a valid
    // result of 0.
    const ssize_t n = recv(fd, buf, size, MSG_TRUNC);
    if (n >= 0) {
      if (static_cast<size_t>(n) > size) {
        errno = EMSGSIZE;
        return -1;
      }
      return n;
    }
    if (errno == EINTR) continue;
    if (!would_block(errno) || wait_for(fd, POLLIN, deadline) < 0) return -1;
  }
}
