#include "sarnex/csvr_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "sarnex/conntab.h"
#include "sarnex/fddesc.h"

int (*csvr_connect)(int fd, uint16_t port) = connect_csvr;

namespace {

csvr* head = nullptr;

struct sweep_state {
  bool running = false;
  time_t start = 0;
  time_t duration = 1;
};
sweep_state sweep;

enum ask_result { ASK_NEXT, ASK_STOP, ASK_ASKED };

const char* name_of(const csvr* rec) { return rec->name.empty() ? "UNKNOWN" : rec->name.c_str(); }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sin;
}

// Waits until the descriptor is ready for the events or the seconds have
// passed; a wait interrupted by a signal goes on for the time left.  1
// ready, 0 timed out (errno ETIMEDOUT), -1 failed.
int wait_ready(int fd, short events, int seconds) {
  const timespec start = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
  }();
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    const long left = seconds * 1000L - spent;
    if (left <= 0) {
      errno = ETIMEDOUT;
      return 0;
    }
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n > 0) return 1;
    if (n == 0) {
      errno = ETIMEDOUT;
      return 0;
    }
    if (errno != EINTR) return -1;
  }
}

int set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The outcome of a non-blocking connect once the socket is writable: 0, or
// -1 with errno set to the connect's error.
int connect_outcome(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  if (err == 0) return 0;
  errno = err;
  return -1;
}

// Starts a non-blocking connect to the port on 127.0.0.1: 0 connected or
// under way, -1 failed.
int start_connect(int fd, uint16_t port) {
  if (set_nonblocking(fd) != 0) return -1;
  const sockaddr_in sin = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) return 0;
  return errno == EINPROGRESS || errno == EINTR ? 0 : -1;
}

// Drops the free slots at the end of the queue; the last queued id taken
// off it, or 0 when none is left.
uint32_t take_last_queued(csvr* rec) {
  while (!rec->kill_queue.empty() && rec->kill_queue.back() == 0) rec->kill_queue.pop_back();
  if (rec->kill_queue.empty()) return 0;
  const uint32_t id = rec->kill_queue.back();
  rec->kill_queue.pop_back();
  return id;
}

void queue_kill(csvr* rec, uint32_t id) {
  std::vector<uint32_t>& q = rec->kill_queue;
  for (uint32_t queued : q)
    if (queued == id) return;
  for (uint32_t& slot : q)
    if (slot == 0) {
      slot = id;
      return;
    }
  if (q.size() == q.capacity()) q.reserve(q.capacity() + 8);
  q.push_back(id);
}

void free_record(csvr* rec) { delete rec; }

// Removes every record that is marked failed and that no client refers to.
void remove_failed() {
  for (csvr** p = &head; *p;) {
    csvr* rec = *p;
    if ((rec->flags & CSVR_FAILED) && rec->clients == 0) {
      *p = rec->next;
      free_record(rec);
    } else {
      p = &rec->next;
    }
  }
}

// Asks one proxy for its live ids: a LIST client that the loop sends
// "LIST\n" on and then reads.
// A control-port client's descriptor closed: the proxy's count of clients,
// its KILL client, and the sweep moved on from a LIST client that asks it.
void client_closed(const fddesc* d) {
  csvr* rec = d->daemon;
  if (!rec) return;
  if (d->subtype == SARNFD_KILL && rec->kill_fd == d->fd) rec->kill_fd = -1;
  if (rec->clients > 0) --rec->clients;
  if (d->sweep_on_close && d->subtype == SARNFD_LIST) list_sweep_next(rec);
}

// The record of a new control-port client of the proxy.
fddesc* client_new(int fd, uint16_t subtype, csvr* rec) {
  fddesc* d = fddesc_new(fd, SARNFD_CLIENT);
  d->subtype = subtype;
  d->daemon = rec;
  d->on_close = client_closed;
  ++rec->clients;
  return d;
}

ask_result ask_list(csvr* rec) {
  if (!rec || (rec->flags & CSVR_FAILED)) return ASK_NEXT;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_message("401 Internal error: socket creation failed.");
    return ASK_STOP;
  }
  fddesc* d = client_new(fd, SARNFD_LIST, rec);
  memcpy(d->line, "LIST\n", 5);
  d->pending = 5;
  if (csvr_connect(fd, rec->port) != 0) {
    rec->flags |= CSVR_FAILED;
    fddesc_close(d);
    return ASK_NEXT;
  }
  d->deadline = clock_now() + CSVR_REPLY_WAIT;
  d->sweep_on_close = true;
  fdset_add_write(fd);
  fdlimit_raise(fd);
  return ASK_ASKED;
}

void end_sweep(bool switch_sets) {
  sweep.running = false;
  if (!switch_sets) return;
  const time_t took = clock_now() - sweep.start;
  sweep.duration = took > 0 ? took : 1;
  active_ids_swap();
}

// Reads the unsigned decimal ids of a LIST answer, separated by white
// space, up to the first text that is not one.
void report_ids(const char* text) {
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') ++p;
    if (*p < '0' || *p > '9') return;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      if (v > UINT32_MAX) return;
      ++p;
    }
    if (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '\v' && *p != '\f') return;
    active_ids_report(static_cast<uint32_t>(v));
  }
}

bool append_reply(fddesc* d, const char* bytes, size_t n) {
  if (d->reply_len + n > CSVR_REPLY_MAX) return false;
  fddesc_reply_reserve(d, n + 1);
  memcpy(d->reply + d->reply_len, bytes, n);
  d->reply_len += n;
  d->reply[d->reply_len] = '\0';
  return true;
}

int list_reply(fddesc* d, const char* bytes, size_t n) {
  if (!append_reply(d, bytes, n)) {
    csvr_client_failed(d);
    return 0;
  }
  if (d->reply[d->reply_len - 1] != '\n') {
    d->deadline = clock_now() + CSVR_REPLY_WAIT;
    return 1;
  }
  d->reply[--d->reply_len] = '\0';
  if (d->reply_len > 0 && d->reply[d->reply_len - 1] == '\r') d->reply[--d->reply_len] = '\0';
  d->deadline = 0;
  report_ids(d->reply);
  // Closing the descriptor asks the next proxy (sweep_on_close).
  return 0;
}

int kill_reply(fddesc* d, const char* bytes, size_t n) {
  csvr* rec = d->daemon;
  if (!rec || rec->kill_fd != d->fd) {
    log_message("401 Internal error: csvrnkillresponse: invalid fddesc type or csvr");
    return 0;
  }
  if (!append_reply(d, bytes, n)) return 0;
  if (d->reply[d->reply_len - 1] != '\n') return 1;
  d->reply_len = 0;  // what the proxy answered does not matter
  d->deadline = clock_now() + CSVR_REPLY_WAIT;
  const uint32_t id = take_last_queued(rec);
  if (id == 0) return 0;
  d->pending = static_cast<size_t>(snprintf(d->line, sizeof d->line, "KILL %u\n", id));
  return 2;
}

}  // namespace

csvr* csvr_find(uint16_t port) {
  for (csvr* rec = head; rec; rec = rec->next)
    if (rec->port == port) return rec;
  return nullptr;
}

csvr* csvr_add(uint16_t port, const char* name) {
  if (csvr* rec = csvr_find(port)) return rec;
  csvr* rec = new csvr{head, name ? name : "", 0, 0, port, {}, -1};
  head = rec;
  return rec;
}

int connect_csvr(int fd, uint16_t port) {
  if (start_connect(fd, port) != 0) return -1;
  // A proxy whose accept queue is full lets the connect hang: bounded.
  if (wait_ready(fd, POLLOUT, CSVR_CONNECT_WAIT) != 1) return -1;
  return connect_outcome(fd);
}

void list_sweep_start() {
  if (sweep.running) return;
  remove_failed();
  for (csvr* rec = head; rec; rec = rec->next) {
    const ask_result r = ask_list(rec);
    if (r == ASK_STOP) return;
    if (r == ASK_ASKED) {
      sweep.running = true;
      sweep.start = clock_now();
      return;
    }
  }
  // Nobody could be asked: every connection of the table counts as gone.
  active_ids_clear();
  sweep.duration = 1;
}

void list_sweep_next(csvr* after) {
  if (!sweep.running) return;
  for (csvr* rec = after ? after->next : nullptr; rec; rec = rec->next) {
    const ask_result r = ask_list(rec);
    if (r == ASK_STOP) return end_sweep(false);
    if (r == ASK_ASKED) return;
  }
  end_sweep(true);
}

bool list_sweep_running() { return sweep.running; }
time_t list_sweep_duration() { return sweep.duration; }

void csvr_KILL(csvr* rec, uint32_t id) {
  if (!rec) {
    log_message("401 Internal error: NULL csvr descriptor passed to csvr_KILL()");
    return;
  }
  if (id != 0) queue_kill(rec, id);
  if (rec->flags & CSVR_FAILED) return;
  if (rec->kill_fd >= 0) {
    const fddesc* k = fddesc_find(rec->kill_fd);
    if (k && k->type == SARNFD_CLIENT && k->subtype == SARNFD_KILL && k->daemon == rec) return;
    log_message("401 Internal error: could not find kill fd for daemon %s", name_of(rec));
    rec->kill_fd = -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_message("401 Internal error: socket creation failed.");
    take_last_queued(rec);
    return;
  }
  fddesc* d = client_new(fd, SARNFD_KILL, rec);
  if (csvr_connect(fd, rec->port) != 0) {
    take_last_queued(rec);
    fddesc_close(d);
    rec->flags |= CSVR_FAILED;
    return;
  }
  rec->kill_fd = fd;
  const uint32_t next = take_last_queued(rec);
  if (next == 0) {
    fddesc_close(d);
    return;
  }
  d->pending = static_cast<size_t>(snprintf(d->line, sizeof d->line, "KILL %u\n", next));
  d->deadline = clock_now() + CSVR_REPLY_WAIT;
  fdset_add_write(fd);
  fdlimit_raise(fd);
}

void csvr_kill_cancel(uint16_t port, uint32_t id) {
  csvr* rec = csvr_find(port);
  if (!rec) return;
  for (uint32_t& slot : rec->kill_queue)
    if (slot == id) slot = 0;
}

namespace {

void conntab_registered(uint16_t port, const char* service, uint32_t id) {
  csvr_add(port, service);
  csvr_kill_cancel(port, id);
}

bool conntab_kill(uint16_t port, uint32_t id) {
  csvr* rec = csvr_find(port);
  if (!rec) return false;
  csvr_KILL(rec, id);
  return true;
}

const conntab_proxy_ops proxy_ops = {conntab_registered, conntab_kill};

}  // namespace

const conntab_proxy_ops* csvr_conntab_ops() { return &proxy_ops; }

int csvr_client_reply(fddesc* d, const char* bytes, size_t n) {
  switch (d->subtype) {
    case SARNFD_LIST:
      return list_reply(d, bytes, n);
    case SARNFD_KILL:
      return kill_reply(d, bytes, n);
    case SARNFD_RECONFIG:
      // Whatever it answers, the proxy has the command: done at the line end.
      return memchr(bytes, '\n', n) ? 0 : 1;
    default:
      log_message("401 Internal error: Unknown clienttype field %d", d->subtype);
      return 0;
  }
}

void csvr_client_failed(fddesc* d) {
  if (d->subtype == SARNFD_LIST && d->daemon) d->daemon->flags |= CSVR_FAILED;
}

void csvr_RECONFIG(csvr* rec) {
  if (rec->flags & CSVR_FAILED) return;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_message("401 Internal error: socket creation failed.");
    return;
  }
  if (start_connect(fd, rec->port) != 0) {
    SARNEX_CLOSE(fd);
    return;
  }
  const int ready = wait_ready(fd, POLLOUT, 2);
  // A refused connect, known only once the socket is writable, is no
  // more reported than one refused at once.
  if (ready == 1 && connect_outcome(fd) != 0) {
    SARNEX_CLOSE(fd);
    return;
  }
  if (ready == 1) {
    static const char kReconfig[] = "RECONFIG\n";
    if (send(fd, kReconfig, 9, MSG_NOSIGNAL) == 9) {
      // The proxy serves only a peer whose socket is still open (a closed
      // one names no user), so the connection stays until it has answered.
      fddesc* d = fddesc_new(fd, SARNFD_CLIENT);
      d->subtype = SARNFD_RECONFIG;
      d->daemon = rec;
      ++rec->clients;
      d->deadline = clock_now() + CSVR_REPLY_WAIT;
      fdset_add_read(fd);
      fdlimit_raise(fd);
      return;
    }
    log_message("401 Internal error: csvr_RECONFIG() write to daemon %s failed (%m)", name_of(rec));
  } else {
    log_message("301 Internal warning: csvr_RECONFIG() select on write to daemon %s failed (%m)",
                name_of(rec));
  }
  SARNEX_CLOSE(fd);
}

void csvr_reconfig_all() {
  for (csvr* rec = head; rec; rec = rec->next) csvr_RECONFIG(rec);
}

void csvrkillall(csvr* rec) {
  if (rec->flags & CSVR_FAILED) return;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_message("401 Internal error: socket creation failed.");
    return;
  }
  const int started = start_connect(fd, rec->port);
  const int ready = started == 0 ? wait_ready(fd, POLLOUT, 2) : -1;
  if (started != 0 || (ready == 1 && connect_outcome(fd) != 0)) {
    log_message("120 csvr Info: Failed to connect to service %s", name_of(rec));
    SARNEX_CLOSE(fd);
    return;
  }
  if (ready != 1) {
    log_message("301 Internal warning: csvrkillall() select on write to daemon %s failed (%m)", name_of(rec));
    SARNEX_CLOSE(fd);
    return;
  }
  if (send(fd, "KILLALL\n", 8, MSG_NOSIGNAL) != 8) {
    log_message("401 Internal error: csvrkillall() write to daemon %s failed (%m)", name_of(rec));
    SARNEX_CLOSE(fd);
    return;
  }
  if (wait_ready(fd, POLLIN, 5) != 1) {
    log_message("301 Internal warning: csvrkillall() select on read from daemon %s failed (%m)",
                name_of(rec));
    SARNEX_CLOSE(fd);
    return;
  }
  char answer[128];
  const ssize_t n = recv(fd, answer, sizeof answer, 0);
  if (n <= 0) {
    if (n == 0) errno = 0;
    log_message("401 Internal error: csvrkillall() read from daemon %s failed (%m)", name_of(rec));
  } else if (n < 2 || answer[0] != 'O' || answer[1] != 'K') {
    log_message("301 Internal warning: csvrkillall() : invalid response from daemon %s", name_of(rec));
  }
  SARNEX_CLOSE(fd);
}

void csvr_killall_all() {
  for (csvr* rec = head; rec; rec = rec->next) csvrkillall(rec);
}

void csvr_reset() {
  while (head) {
    csvr* next = head->next;
    free_record(head);
    head = next;
  }
  sweep = sweep_state{};
}
