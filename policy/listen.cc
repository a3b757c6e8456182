/*
 * Opens the daemon's listening sockets, announces the stream ports to the kernel module, and
 * writes the open descriptors into a text cookie from which they can be taken up again. Entries
 * come from a port list, still closed, or from a cookie, already open. user_listen_reconcile fits
 * open entries to a new list, after which user_listen opens the ones still closed. The LISTEN_OPEN
 * flag marks an entry whose descriptor is in use, and user_listen_queue sets it only once the port
 * is ready.
 */
#include "policy/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "policy/kmod.h"
#include "runtime/conf/config.h"
#include "runtime/conf/proc.h"
#include "runtime/host/resolver.h"
#include "runtime/log/log.h"
#include "runtime/net/sockutil.h"

namespace {

constexpr int kDefaultBacklog = 64;
constexpr int kFallbackBacklog = 5;
constexpr size_t kLineMax = 1024;

// The line number is the caller's, so the message tells which close failed.
void close_logged(int fd, int line) {
  if (close(fd) == 0) return;
  char err[128];
  log_message("401 Internal error: Error closing socket %d (%s) at %s line %d", fd,
              strerror_r(errno, err, sizeof err), __FILE_NAME__, line);
}

bool is_open(const listen_port& e) { return (e.flags & LISTEN_OPEN) != 0; }

// Any type other than LISTEN_DGRAM counts as a stream.
bool is_stream(const listen_port& e) { return e.type != LISTEN_DGRAM; }

// A decimal number of up to max at *p; advances past it.
bool read_decimal(const char** p, long max, long* out) {
  if (!isdigit(static_cast<unsigned char>(**p))) return false;
  long v = 0;
  while (isdigit(static_cast<unsigned char>(**p))) {
    v = v * 10 + (**p - '0');
    // Testing after each digit keeps v from overflowing however long the number is: with max
    // 65535, "65536" passes at 6553 and fails at the last digit. On failure *out is untouched, but
    // *p may have moved.
    if (v > max) return false;
    ++*p;
  }
  *out = v;
  return true;
}

int socket_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return ntohs(sa.sin_port);
}

// "122 Daemon listening on port(s): " and the open entries, a new line
// whenever one grows past 1024 characters.
void log_listening(const listen_port* entries, int count) {
  const std::string head = "122 Daemon listening on port(s): ";
  std::string line = head;
  const char* sep = "";
  for (int i = 0; i < count; i++) {
    if (!is_open(entries[i])) continue;
    char item[32];
    snprintf(item, sizeof item, "%s%d/%s", sep, entries[i].port, is_stream(entries[i]) ? "tcp" : "udp");
    line += item;
    sep = ", ";
    // The test follows the append, so a line can exceed the limit by one item, and the next line
    // starts again with the heading and no separator.
    if (line.size() > kLineMax) {
      log_message("%s", line.c_str());
      line = head;
      sep = "";
    }
  }
  if (line.size() > head.size()) log_message("%s", line.c_str());
}

}  // namespace

// Returns the number of distinct ports, or -1 for a malformed list: "80, 443 80" gives 2, while
// "0" and "80x" give -1. Entries may be partly written when it fails.
int user_listen_parse_ports(listen_port* entries, const char* text) {
  int count = 0;
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (!*p) return count;
    long port;
    if (!read_decimal(&p, 65535, &port) || port == 0) return -1;
    if (*p && *p != ' ' && *p != '\t' && *p != ',') return -1;
    bool repeated = false;
    for (int i = 0; i < count; i++) repeated |= entries[i].port == port;
    // Skipped before the capacity test, so a repeated port in a full list is not an error.
    if (repeated) continue;
    if (count == LISTEN_MAX_PORTS) return -1;
    entries[count++] = {0, LISTEN_STREAM, static_cast<uint16_t>(port), -1};
  }
}

int auto_listen(int fd, int backlog, int mode) {
  const int port = socket_port(fd);
  if (port < 0) {
    log_message_unchecked("401 Internal error: unable to get listening socket port number: %M");
    return -1;
  }
  // The socket listens before the module is told of the port. If the module refuses, the socket
  // stays listening and the caller has to close it or try again.
  if (listen(fd, backlog) != 0) return -1;
  return port_receive_control(IPPROTO_TCP, port, mode);
}

int auto_listen_close(int fd) {
  // The port is read from the socket itself, so the release must come before the close. If it
  // can't be read, the descriptor is still closed.
  const int port = socket_port(fd);
  if (port < 0)
    log_message_unchecked("401 Internal error: unable to get listening socket port number (for close): %M");
  else
    port_receive_control(IPPROTO_TCP, port, KMOD_PORT_RELEASE);
  return close(fd);
}

int user_listen_queue(listen_port* entry) {
  if (is_stream(*entry)) {
    char key[32];
    snprintf(key, sizeof key, "listen_queue.%d", entry->port);
    int backlog = config_get_int(key, kDefaultBacklog);
    // A configured backlog of 4 or less falls back to 64.
    if (backlog <= 4) backlog = kDefaultBacklog;
    const int mode = (entry->flags & LISTEN_RECEIVE_MODE_1) ? KMOD_PORT_RECEIVE_1 : KMOD_PORT_RECEIVE_2;
    // The retry repeats both steps, whichever failed; calling listen again on a listening socket
    // just changes its backlog.
    if (auto_listen(entry->fd, backlog, mode) != 0 && auto_listen(entry->fd, kFallbackBacklog, mode) != 0)
      return -1;
  }
  entry->flags |= LISTEN_OPEN;
  return 0;
}

// Returns how many entries could not be opened. Entries already open are left alone, so a later
// call retries only the failed ones.
int user_listen(listen_port* entries, int count, int log) {
  int closed = 0;
  bool any_open = false;
  for (int i = 0; i < count; i++) {
    listen_port& e = entries[i];
    if (is_open(e)) {
      any_open = true;
      continue;
    }
    const int fd = socket(AF_INET, is_stream(e) ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) {
      closed++;
      continue;
    }
    set_socket_buffers(fd, e.port, 1);
    const int on = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(e.port);
    // Stored before the condition below because user_listen_queue takes the descriptor from the
    // entry.
    e.fd = fd;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || user_listen_queue(&e) != 0) {
      close_logged(fd, __LINE__);
      e.fd = -1;
      e.flags &= ~LISTEN_OPEN;
      closed++;
      continue;
    }
    any_open = true;
  }
  if (any_open && log) log_listening(entries, count);
  return closed;
}

char* user_listen_make_cookie(const listen_port* entries, int count, char* buf, size_t size) {
  // Leaves room for the tag and the count, so the first snprintf can't be cut short and used stays
  // below size.
  if (size < 64) return nullptr;
  int open = 0;
  for (int i = 0; i < count; i++) open += is_open(entries[i]);
  size_t used = static_cast<size_t>(snprintf(buf, size, "-listen-cookie=%d", open));
  for (int i = 0; i < count; i++) {
    if (!is_open(entries[i])) continue;
    if (size - used < 16) return nullptr;
    const int n =
        snprintf(buf + used, size - used, ",%d/%d/%d", entries[i].fd, entries[i].port, entries[i].type);
    if (n < 0 || static_cast<size_t>(n) >= size - used) return nullptr;
    used += static_cast<size_t>(n);
  }
  return buf;
}

// Parses into a local array first, so a malformed cookie leaves entries unchanged. The result can
// be smaller than the cookie's count, since descriptors that fail the socket check are dropped.
int user_listen_parse_cookie(listen_port* entries, const char* text, int trust) {
  static const char kTag[] = "-listen-cookie=";
  const char* p = strstr(text, kTag);
  long count = 0;
  listen_port parsed[LISTEN_MAX_PORTS];
  bool ok = p != nullptr;
  if (ok) {
    p += sizeof kTag - 1;
    ok = read_decimal(&p, LISTEN_MAX_PORTS, &count);
  }
  for (long i = 0; ok && i < count; i++) {
    long fd, port, type;
    // Each step runs only if the one before it matched, so a cookie that ends early stops at its
    // NUL and is never read beyond it.
    ok = *p++ == ',' && read_decimal(&p, 0x7fffffff, &fd) && *p++ == '/' && read_decimal(&p, 65535, &port) &&
         port != 0 && *p++ == '/' && read_decimal(&p, LISTEN_DGRAM, &type);
    if (ok)
      parsed[i] = {LISTEN_OPEN, static_cast<int32_t>(type), static_cast<uint16_t>(port),
                   static_cast<int>(fd)};
  }
  if (!ok) {
    log_message("401 Internal error: Unable to parse listen-cookie %s", text);
    return -1;
  }
  int kept = 0;
  for (long i = 0; i < count; i++) {
    if (!trust) {
      struct stat st;
      const bool stat_ok = fstat(parsed[i].fd, &st) == 0;
      if (!stat_ok || !S_ISSOCK(st.st_mode)) {
        // fstat succeeded, so errno has to be set for the message to give a reason.
        if (stat_ok) errno = ENOTSOCK;
        log_message_unchecked("401 Internal error: Passed descriptor is not a socket (%M): %s", text);
        continue;
      }
    }
    entries[kept++] = parsed[i];
  }
  return kept;
}

// With 25 and 80 open and the list "80 443", the socket of 80 is kept, 25 is closed and 443 comes
// back as a closed entry. The result can be longer than count, so entries needs room for
// LISTEN_MAX_PORTS.
int user_listen_reconcile(listen_port* entries, int count, const char* ports) {
  listen_port fresh[LISTEN_MAX_PORTS];
  const int n = user_listen_parse_ports(fresh, ports);
  // A bad list returns before anything is closed, so the current sockets stay in service.
  if (n < 0) return -1;
  bool taken[LISTEN_MAX_PORTS] = {};
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < count; i++) {
      // Only the port is compared, so a matched entry keeps its own type and flags as well as its
      // descriptor.
      if (taken[i] || !is_open(entries[i]) || entries[i].port != fresh[j].port) continue;
      fresh[j] = entries[i];
      taken[i] = true;
      break;
    }
  }
  for (int i = 0; i < count; i++) {
    if (taken[i] || !is_open(entries[i])) continue;
    // Streams go through auto_listen_close so that the module's hold on the port is released too.
    if (is_stream(entries[i]))
      auto_listen_close(entries[i].fd);
    else
      close_logged(entries[i].fd, __LINE__);
  }
  for (int j = 0; j < n; j++) entries[j] = fresh[j];
  return n;
}

int user_listen_accept(listen_port* entry, sockaddr_in* address) {
  for (;;) {
    socklen_t len = sizeof *address;
    const int fd = accept(entry->fd, reinterpret_cast<sockaddr*>(address), &len);
    if (fd >= 0) {
      if (address->sin_family == AF_INET) {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      }
      return fd;
    }
    // A non-blocking socket with nothing waiting would be retried forever.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    const int kind = report_socket_error("accept", __FILE_NAME__, __LINE__);
    // Kinds 1 and 2 lead to another accept; any other ends the call.
    if (kind != 2 && kind != 1) return -1;
  }
}

void user_listen_nonblock(listen_port* entries, int count) {
  for (int i = 0; i < count; i++) {
    if (!is_open(entries[i])) continue;
    // The present flags are read first so that adding O_NONBLOCK doesn't clear the others.
    const int fl = fcntl(entries[i].fd, F_GETFL);
    if (fl >= 0) fcntl(entries[i].fd, F_SETFL, fl | O_NONBLOCK);
  }
}

void user_listen_close(const listen_port* entries, int count, int keep_log) {
  fd_keep_set keep{};
  for (int i = 0; i < count; i++)
    if (is_open(entries[i]) && entries[i].fd >= 0 && entries[i].fd < CLOSEALL_FDS)
      fd_keep_add(keep, entries[i].fd);
  res_close_sockets();
  // The C library gives up its own syslog descriptor first; otherwise it could go on using a
  // number that has been closed or reused.
  if (!keep_log) closelog();
  closeallfds(&keep);
}
