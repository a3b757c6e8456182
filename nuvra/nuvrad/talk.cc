#include "nuvra/nuvrad/talk.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "auth/random.h"
#include "runtime/conf/clock.h"
#include "runtime/conf/log.h"
#include "runtime/net/sockutil.h"

namespace {

// One socket per process, connected to the daemon: the kernel then hands
// this process only datagrams from the daemon's address and port.
int sock = -1;
uint16_t port_cache = 0;

int real_wait(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms);
}

talk_wait_fn wait_hook = real_wait;

void close_socket(int fd) {
  if (close(fd) != 0) {
    char err[128];
    log_message("401 Internal error: Error closing socket %d (%s) at %s line %d", fd,
                strerror_r(errno, err, sizeof err), __FILE__, __LINE__);
  }
}

bool ensure_socket() {
  if (sock >= 0) return true;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_message("401 Internal error: Unable to create datagram socket: %m");
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(service_port(NUVRAD_SERVICE, NUVRAD_DEFAULT_PORT, &port_cache));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    log_message("401 Internal error: Unable to connect nuvraui datagram socket: %m");
    close_socket(fd);
    return false;
  }
  sock = fd;
  return true;
}

// A tag as the daemon writes it: 1 to 8 hexadecimal digits.
bool read_tag(const char* text, uint32_t* out) {
  const size_t n = strlen(text);
  if (n == 0 || n > 8 || strspn(text, "0123456789abcdefABCDEF") != n) return false;
  *out = static_cast<uint32_t>(strtoul(text, nullptr, 16));
  return true;
}

enum class wait_result { answered, timed_out, failed };

// Waits until the deadline for the reply carrying the tag.
wait_result wait_reply(int64_t deadline, uint32_t tag, nuvrad_message* out) {
  char rx[NUVRAD_REPLY_ROOM];
  for (;;) {
    const int64_t left = deadline - clock_monotonic_ms();
    if (left <= 0) return wait_result::timed_out;
    const int r = wait_hook(sock, static_cast<int>(left));
    if (r == 0) return wait_result::timed_out;
    if (r < 0) {
      if (errno == EINTR) continue;
      log_message("301 Internal warning: recv of nuvrad response failed: %m");
      return wait_result::failed;
    }
    // MSG_TRUNC gives the datagram's whole length, so a reply cut to the
    // room is seen and refused rather than read as a shorter one.
    const ssize_t n = recv(sock, rx, sizeof rx - 1, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      log_message("301 Internal warning: recv of nuvrad response failed: %m");
      return wait_result::failed;
    }
    if (static_cast<size_t>(n) > sizeof rx - 1) {
      log_message("301 Internal warning: nuvrad response of %d bytes too long, max %d", static_cast<int>(n),
                  static_cast<int>(sizeof rx - 1));
      continue;
    }
    rx[n] = '\0';
    // Parsed aside: an ignored reply leaves the caller's record alone.
    nuvrad_message reply;
    uint32_t got = 0;
    if (nuvrad_talk::parse_message(rx, &reply) != 0 || !read_tag(reply.tag, &got) || got != tag) continue;
    *out = reply;
    return wait_result::answered;
  }
}

// Sends the request and waits for its reply, try by try.
int exchange(const char* request, size_t len, const char* session, uint32_t tag, const char* command,
             size_t argument_len, nuvrad_message* out, int tries) {
  for (int i = 0; i < tries; ++i) {
    const ssize_t sent = send(sock, request, len, MSG_NOSIGNAL);
    if (sent < static_cast<ssize_t>(len)) {
      // Session, tag and command only: the argument may be a password.
      log_message(
          "401 Internal error: Unable to send '%s-%x %s' (argument of %d bytes) to nuvra daemon try %d "
          "sent %d : %m",
          session, tag, command, static_cast<int>(argument_len), i, static_cast<int>(sent));
      return -1;
    }
    switch (wait_reply(clock_monotonic_ms() + static_cast<int64_t>(i + 1) * 1000, tag, out)) {
      case wait_result::answered:
        return 0;
      case wait_result::failed:
        return -1;
      case wait_result::timed_out:
        break;
    }
  }
  log_message("301 Internal warning: Timed out waiting for response from nuvra daemon");
  return -1;
}

}  // namespace

namespace nuvrad_talk {

const char* next_token(const char* text, char* out, size_t room) {
  if (!text || !out || room == 0) return nullptr;
  const size_t n = strcspn(text, " ");
  if (n >= room) return nullptr;
  memcpy(out, text, n);
  out[n] = '\0';
  text += n;
  while (*text == ' ') ++text;
  return text;
}

int parse_message(const char* reply, nuvrad_message* out) {
  if (!out) return -1;
  out->id[0] = out->tag[0] = out->status[0] = out->text[0] = '\0';
  if (!reply) return -1;
  const char* rest = next_token(reply, out->id, sizeof out->id);
  if (rest) rest = next_token(rest, out->tag, sizeof out->tag);
  if (rest) rest = next_token(rest, out->status, sizeof out->status);
  if (!rest) return -1;
  const size_t len = strlen(rest);
  if (len > NUVRAD_TEXT_MAX) {
    log_message("301 Internal warning: parse_message args too large %d max %d", static_cast<int>(len),
                static_cast<int>(NUVRAD_TEXT_MAX));
    return -1;
  }
  memcpy(out->text, rest, len + 1);
  return 0;
}

}  // namespace nuvrad_talk

int talk_to_nuvrad(const char* session, const char* command, const char* argument, nuvrad_message* out,
                   int tries) {
  if (!session || !command || !out) return -1;
  if (!argument) argument = "";
  const uint32_t tag = random_word(1023, 2);
  char request[NUVRAD_REQUEST_MAX + 1];
  const int len = snprintf(request, sizeof request, "%s-%x %s %s", session, tag, command, argument);
  // The daemon would read only the first bytes of a longer datagram: a
  // password cut short, a method list cut mid-name.
  int result = -1;
  if (len < 0 || static_cast<size_t>(len) > NUVRAD_REQUEST_MAX)
    log_message("401 Internal error: Request for nuvra daemon too long (%d bytes, max %d)", len,
                static_cast<int>(NUVRAD_REQUEST_MAX));
  else if (ensure_socket())
    result = exchange(request, static_cast<size_t>(len), session, tag, command, strlen(argument), out, tries);
  explicit_bzero(request, sizeof request);  // it may hold a password
  return result;
}

void talk_set_wait_hook(talk_wait_fn fn) { wait_hook = fn ? fn : real_wait; }

void talk_reset() {
  if (sock >= 0) close(sock);
  sock = -1;
  port_cache = 0;
}
