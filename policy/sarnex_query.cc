// Gateway-control query client.
//
// The channel's lock is held for a whole exchange, pauses between attempts
// included, so that an answer always belongs to the request just written:
// sarnex answers each line of a connection in order, and a second query on
// the same connection before the first answer was read would take that
// answer as its own.
#include "policy/sarnex_query.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

// The connect call gets the whole address record, as long as the kernel's.
static_assert(sizeof(sockaddr_un) == 110);

struct query_channel {
  rmutex lock;
  int fd;          // connected socket, or -1
  bool seeded;     // libc's random() seeded with the process id
  int log_switch;  // -1 not read yet, else the "log.sarnex.<service>" value
};

query_channel chan{{}, -1, false, -1};

// Read without the lock, so that the proxies' workers, which ask for mode 1
// before every exchange while the mode is -1, never wait for another
// worker's query just to find that nothing changes.
std::atomic<int> keep_open_mode{0};

std::atomic<sarnex_pause_fn> pause_hook{nullptr};

void real_pause(unsigned long usec) {
  timespec ts{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void pause_for(unsigned long usec) {
  sarnex_pause_fn fn = pause_hook.load();
  (fn ? fn : real_pause)(usec);
}

// Closes the channel's descriptor; a failure is logged and otherwise
// ignored.  errno is kept for the caller's own report.
void close_channel(int line) {
  if (chan.fd < 0) return;
  const int saved = errno;
  if (close(chan.fd) != 0) {
    char text[128];
    log_message("401 Internal error: Error closing socket %d (%s) at %s line %d", chan.fd,
                strerror_r(errno, text, sizeof text), "sarnex_query.cc", line);
  }
  chan.fd = -1;
  errno = saved;
}

// A request is exactly one line: a newline at its end and nowhere else, and
// at most SARNEX_LINE_MAX characters before it (a carriage return just
// before the newline is not counted: sarnex drops it).  Anything else would
// make sarnex close the connection, or answer twice and leave the second
// answer to be read as the next query's.
bool one_line(const char* request, size_t length) {
  if (length == 0 || request[length - 1] != '\n') return false;
  if (memchr(request, '\n', length - 1)) return false;
  size_t line = length - 1;
  if (line > 0 && request[line - 1] == '\r') --line;
  return line <= SARNEX_LINE_MAX;
}

// The first "V" or "Q" request of the process decides, by its service word,
// whether the exchanges are logged.
void read_log_switch(const char* request) {
  if (chan.log_switch != -1 || (request[0] != 'V' && request[0] != 'Q')) return;
  char service[32];
  size_t n = 0;
  for (const char* p = request + 1; *p && n < sizeof service - 1; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') break;
    service[n++] = *p;
  }
  service[n] = '\0';
  char key[sizeof service + 16];
  snprintf(key, sizeof key, "log.sarnex.%s", service);
  chan.log_switch = config_get_bool(key, 0) ? 1 : 0;
}

ssize_t read_fd(void* source, char* buf, size_t size) { return read(*static_cast<int*>(source), buf, size); }

enum class attempt_result { answered, read_failed, connect_or_write_failed, no_socket };

// One connect (when the channel is closed), write and read.  On a failure
// errno holds the cause.
attempt_result attempt(const sockaddr_un& addr, const char* request, size_t length, char* answer,
                       size_t size) {
  if (chan.fd < 0) {
    chan.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (chan.fd < 0) return attempt_result::no_socket;
    if (connect(chan.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return attempt_result::connect_or_write_failed;
  }
  // MSG_NOSIGNAL: a sarnex that went away must not end the process with
  // SIGPIPE; the failed write just leads to a fresh connection.
  const ssize_t n = send(chan.fd, request, length, MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(length)) {
    if (n >= 0) errno = EPIPE;
    close_channel(__LINE__);
    return attempt_result::connect_or_write_failed;
  }
  if (sarnex_read_answer(read_fd, &chan.fd, answer, size) < 0) return attempt_result::read_failed;
  return attempt_result::answered;
}

}  // namespace

ssize_t sarnex_read_answer(sarnex_read_fn read, void* source, char* answer, size_t size) {
  if (size == 0) {
    errno = ENOMEM;
    return -1;
  }
  answer[size - 1] = '\0';
  size_t got = 0;
  for (;;) {
    const ssize_t n = read(source, answer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // End of stream before the newline, even after part of an answer: a cut
    // answer could have lost the words that restrict it.
    if (n <= 0) {
      if (n == 0) errno = EPIPE;
      return -1;
    }
    if (static_cast<size_t>(n) > size - got) {
      errno = EIO;
      return -1;
    }
    const char* fresh = answer + got;
    got += n;
    if (got == size && answer[size - 1] != '\0') {
      errno = ENOMEM;
      return -1;
    }
    if (memchr(fresh, '\n', n) || got == size) break;
  }
  if (got < size) answer[got] = '\0';
  return static_cast<ssize_t>(got);
}

int sarnex_query(const char* request, char* answer, size_t size) {
  if (!request || !answer || size == 0) {
    errno = EINVAL;
    return -1;
  }
  const size_t length = strlen(request);
  if (!one_line(request, length)) {
    log_message(
        "301 Internal warning: Query for sarnex not sent: not one line of at most %u characters (%u bytes)",
        static_cast<unsigned>(SARNEX_LINE_MAX), static_cast<unsigned>(length));
    errno = EINVAL;
    return -1;
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const char* path = paths_sarnsock();
  const bool path_fits = strlen(path) <= sizeof addr.sun_path;
  if (path_fits) memcpy(addr.sun_path, path, strlen(path));

  rmutex_lock(&chan.lock);
  if (!chan.seeded) {
    srandom(static_cast<unsigned>(getpid()));
    chan.seeded = true;
  }
  read_log_switch(request);
  const bool logging = chan.log_switch == 1;

  if (!path_fits) {
    // A cut path would reach some other socket, or none: say so every time,
    // since the switch may keep the query lines quiet.
    errno = ENAMETOOLONG;
    log_message("301 Internal warning: Unable to connect to sarnex: %m");
  } else {
    for (int failures = 0;;) {
      const attempt_result r = attempt(addr, request, length, answer, size);
      if (r == attempt_result::answered) {
        if (keep_open_mode.load() == 0) close_channel(__LINE__);
        rmutex_unlock(&chan.lock);
        if (logging) log_message("120 sarnex Info: Query '%s' -> '%s'", request, answer);
        return 0;
      }
      if (r == attempt_result::no_socket) {
        const int err = errno;
        rmutex_unlock(&chan.lock);
        errno = err;
        return -1;
      }
      if (r == attempt_result::read_failed) {
        const int err = errno;
        close_channel(__LINE__);
        rmutex_unlock(&chan.lock);
        if (logging)
          log_message(err == ENOMEM ? "120 sarnex Info: Query '%s' -> response too long"
                                    : "120 sarnex Info: Query '%s' -> read error",
                      request);
        errno = err;
        return -1;
      }
      if (errno == ENOENT) break;  // no sarnex at all: retrying would only delay the refusal
      if (++failures == SARNEX_QUERY_ATTEMPTS) {
        log_message("301 Internal warning: Unable to connect to sarnex: %m");
        break;
      }
      close_channel(__LINE__);
      pause_for(50000ul * failures + (static_cast<unsigned long>(random()) & 0xffff));
    }
  }

  const int err = errno;
  close_channel(__LINE__);
  rmutex_unlock(&chan.lock);
  if (logging) log_message("120 sarnex Info: Query '%s' -> no response", request);
  errno = err;
  return -1;
}

void sarnex_query_keep_open(int mode) {
  int current = keep_open_mode.load();
  do {
    if (current == -1) return;
  } while (!keep_open_mode.compare_exchange_weak(current, mode));
  if (mode != 0) return;
  rmutex_lock(&chan.lock);
  if (keep_open_mode.load() == 0) close_channel(__LINE__);
  rmutex_unlock(&chan.lock);
}

void sarnex_query_set_pause(sarnex_pause_fn pause) { pause_hook.store(pause); }

void sarnex_query_test_reset() {
  rmutex_lock(&chan.lock);
  close_channel(__LINE__);
  keep_open_mode.store(0);
  chan.seeded = false;
  chan.log_switch = -1;
  rmutex_unlock(&chan.lock);
}
