#include "runtime/ctl/csvr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "runtime/conf/config.h"
#include "runtime/conf/csvr_renew.h"
#include "runtime/conf/proc.h"
#include "runtime/conf/str_escape.h"
#include "runtime/log/log.h"
#include "runtime/log/refusal.h"
#include "runtime/net/line_stream.h"
#include "runtime/net/localpeer.h"
#include "runtime/net/sockutil.h"

namespace {

// The chain, its id index and the sequence counter, under the chain mutex.
rmutex chain_lock{};
CSVR_INFO* chain = nullptr;
std::unordered_map<uint32_t, CSVR_INFO*>& by_id() {
  static auto* m = new std::unordered_map<uint32_t, CSVR_INFO*>;
  return *m;
}
uint16_t sequence = 0;

int control_sock = -1;
std::atomic<int> control_port{0};
std::atomic<int> idle_timeout{30};

bool on_chain(const CSVR_INFO* block) {
  const auto it = by_id().find(block->id);
  return it != by_id().end() && it->second == block;
}

// The block with the id, or null.  Chain mutex held.
CSVR_INFO* find_locked(uint32_t id) {
  const auto it = by_id().find(id);
  return it == by_id().end() ? nullptr : it->second;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "%u " of an id into buf (at least 12 bytes, not terminated); the length.
size_t id_text(char* buf, uint32_t id) {
  char tmp[10];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id);
  for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  buf[n] = ' ';
  return n + 1;
}

// Takes a block that is on the chain off it.  Chain mutex held.
void unlink_locked(CSVR_INFO* block) {
  by_id().erase(block->id);
  if (block->prev)
    block->prev->next = block->next;
  else
    chain = block->next;
  if (block->next) block->next->prev = block->prev;
  block->next = block->prev = nullptr;
}

// Whether SIGHUP has a handler: sent to a thread of a process that does not
// handle it, it would end the whole process.
bool hup_is_handled() {
  struct sigaction now {};
  if (sigaction(SIGHUP, nullptr, &now) != 0) return false;
  return now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
}

// Ends the process after a failure to open the control port: connection
// ids cannot be made without it.
[[noreturn]] void start_failed(const char* message) {
  log_message_unchecked(message);
  proc_exit(1);
}

}  // namespace

int csvr_port() { return control_port.load(); }

void csvr_set_idle_timeout(int seconds) { idle_timeout.store(seconds < 0 ? 0 : seconds); }

void csvr_set_sequence(uint16_t value) {
  rmutex_guard hold(chain_lock);
  sequence = value;
}

void csvr_start() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) start_failed("401 Internal error: Unable to get socket for CSVR communications: %M");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    start_failed("401 Internal error: Unable to bind socket for CSVR communications: %M");
  if (listen(fd, 2) != 0)
    start_failed("401 Internal error: Unable to listen on socket for CSVR communications: %M");
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    start_failed("401 Internal error: Unable to get socket address for CSVR communications: %M");
  control_sock = fd;
  if (fd > highest_open_fd) highest_open_fd = fd;
  control_port.store(ntohs(addr.sin_port));
  if (!thread_create(csvr_listener, nullptr, 0))
    start_failed("401 Internal error: Unable to create SARNEX listener thread: %M");
}

uint32_t csvr_next_id() {
  if (control_sock < 0) csvr_start();
  const uint32_t base = static_cast<uint32_t>(control_port.load()) << 16;
  // Every one of the port's 65536 ids is tried before giving up, so an id
  // is never handed out twice.
  for (int tries = 0; tries < 65536; ++tries) {
    const uint32_t id = base | ++sequence;
    if (id != 0 && !find_locked(id)) return id;
  }
  return 0;
}

uint32_t csvr_register(CSVR_INFO* block) {
  if (!block) return 0;
  rmutex_guard hold(chain_lock);
  if (block->id != 0 && on_chain(block)) {
    log_message("301 Internal warning: CSVR_INFO block already on chain");
    return block->id;
  }
  const uint32_t id = csvr_next_id();
  if (id == 0) {
    log_message("301 Internal warning: No connection id is free for a CSVR_INFO block");
    return 0;
  }
  try {
    by_id()[id] = block;
  } catch (const std::bad_alloc&) {
    log_message("301 Internal warning: No connection id is free for a CSVR_INFO block");
    return 0;
  }
  block->id = id;
  if (!block->thread) block->thread = thread_self();
  block->prev = nullptr;
  block->next = chain;
  if (chain) chain->prev = block;
  chain = block;
  return id;
}

void csvr_unregister(CSVR_INFO* block) {
  if (!block) return;
  rmutex_guard hold(chain_lock);
  if (!on_chain(block)) {
    log_message("301 Internal warning: CSVR_INFO block not found on chain");
    return;
  }
  unlink_locked(block);
}

int csvr_kill(uint32_t id) {
  rmutex_guard hold(chain_lock);
  CSVR_INFO* block = find_locked(id);
  if (!block) return 0;
  block->flags |= CSVR_KILLED;
  if (block->kill) block->kill(block);
  return 1;
}

void csvr_kill_all() {
  // The blocks on the chain now; each is killed under the mutex on its own,
  // and one that was unregistered meanwhile is passed over.  Blocks
  // registered after the start are not killed, so a steady stream of new
  // connections cannot keep this going.
  std::vector<uint32_t> ids;
  {
    rmutex_guard hold(chain_lock);
    for (const CSVR_INFO* b = chain; b; b = b->next)
      if (!(b->flags & CSVR_KILLED)) ids.push_back(b->id);
  }
  for (const uint32_t id : ids) {
    rmutex_guard hold(chain_lock);
    CSVR_INFO* block = find_locked(id);
    if (!block || (block->flags & CSVR_KILLED)) continue;
    block->flags |= CSVR_KILLED;
    if (block->kill) block->kill(block);
  }
}

void csvr_kill_default(CSVR_INFO* block) {
  if (!block) return;
  if (block->stats) stats_set_string(block->stats, STATS_MESSAGE, "Operator kill requested");
  const thread_id owner = block->thread;
  if (owner && hup_is_handled()) thread_signal(owner, SIGHUP);
  if (!owner || config_get_bool("csvr.kill_using_shutdown", 0)) {
    for (const int fd : block->sockets)
      if (fd > 0) shutdown(fd, SHUT_RD);
  }
}

size_t csvr_remove_killed(uint32_t* ids, size_t room) {
  if (!ids) return 0;
  rmutex_guard hold(chain_lock);
  size_t taken = 0;
  for (CSVR_INFO* b = chain; b && taken < room;) {
    CSVR_INFO* next = b->next;
    if (b->flags & CSVR_KILLED) {
      ids[taken++] = b->id;
      unlink_locked(b);
    }
    b = next;
  }
  return taken;
}

CSVR_INFO* csvr_alloc() { return static_cast<CSVR_INFO*>(calloc(1, sizeof(CSVR_INFO))); }

int csvr_release(uint32_t id) {
  CSVR_INFO* block;
  {
    rmutex_guard hold(chain_lock);
    block = find_locked(id);
    if (!block) return 0;
    unlink_locked(block);
  }
  stats_free(block->stats);
  free(block);
  return 1;
}

size_t csvr_list_text(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  size_t len = 0, count = 0;
  buf[0] = '\0';
  rmutex_guard hold(chain_lock);
  for (const CSVR_INFO* b = chain; b; b = b->next) {
    char id[16];
    const size_t n = id_text(id, b->id);
    if (len + n > size - 1) break;
    memcpy(buf + len, id, n);
    len += n;
    buf[len] = '\0';
    ++count;
  }
  return count;
}

csvr_command_kind csvr_parse_command(const char* line, size_t len, uint32_t* id) {
  if (!line) return CSVR_CMD_UNKNOWN;
  auto is = [&](const char* word) {
    const size_t n = strlen(word);
    return len >= n && strncasecmp(line, word, n) == 0;
  };
  if (is("LIST")) return CSVR_CMD_LIST;
  if (is("KILLALL")) return CSVR_CMD_KILLALL;
  if (is("KILL")) {
    size_t i = 4;
    while (i < len && is_blank(line[i])) ++i;
    uint64_t value = 0;
    const size_t digits = i;
    while (i < len && line[i] >= '0' && line[i] <= '9') {
      value = value * 10 + static_cast<uint64_t>(line[i] - '0');
      if (value > 0xffffffffull) return CSVR_CMD_KILL_BAD;
      ++i;
    }
    if (i == digits || value == 0) return CSVR_CMD_KILL_BAD;
    if (id) *id = static_cast<uint32_t>(value);
    return CSVR_CMD_KILL;
  }
  if (is("CONCOUNT")) return CSVR_CMD_CONCOUNT;
  if (is("RECONFIG")) return CSVR_CMD_RECONFIG;
  if (is("SHUTDOWN")) return CSVR_CMD_SHUTDOWN;
  return CSVR_CMD_UNKNOWN;
}

namespace {

constexpr int kBufferSize = 1024;

void log_unrecognized(const char* line, size_t len) {
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
  char esc[256];
  str_escape(esc, line, sizeof esc, len);
  log_message("301 Internal warning: Unrecognized command '%s' from sarnex", esc);
}

// LIST: the ids, each followed by a blank, on one line.  Sent in parts of
// at most the buffer's size; the ids are copied first, so a slow reader
// never holds up registrations.
bool send_list(line_stream* s) {
  std::vector<uint32_t> ids;
  {
    rmutex_guard hold(chain_lock);
    for (const CSVR_INFO* b = chain; b; b = b->next) ids.push_back(b->id);
  }
  char part[kBufferSize];
  size_t len = 0;
  for (const uint32_t id : ids) {
    char text[16];
    const size_t n = id_text(text, id);
    if (len + n > sizeof part) {
      if (line_stream_append(s, part, len) != 0 || line_stream_flush(s) != 0) {
        log_message("301 Internal warning: Unable to send partial LIST response: %m");
        return false;
      }
      len = 0;
    }
    memcpy(part + len, text, n);
    len += n;
  }
  if (line_stream_write_line(s, part, static_cast<long>(len)) != 0 || line_stream_flush(s) != 0) {
    log_message("301 Internal warning: Unable to send complete LIST response: %m");
    return false;
  }
  return true;
}

// Runs one command; false when the connection should end.
bool run_command(line_stream* s, const char* line, size_t len) {
  uint32_t id = 0;
  const csvr_command_kind kind = csvr_parse_command(line, len, &id);
  switch (kind) {
    case CSVR_CMD_LIST:
      return send_list(s);
    case CSVR_CMD_KILLALL:
      csvr_kill_all();
      line_stream_write_line(s, "OK", -1);
      break;
    case CSVR_CMD_KILL:
      csvr_kill(id);
      line_stream_write_line(s, "OK", -1);
      break;
    case CSVR_CMD_KILL_BAD:
      // A kill that names no connection has killed nothing.
      log_unrecognized(line, len);
      line_stream_write_line(s, "FAIL", -1);
      break;
    case CSVR_CMD_CONCOUNT: {
      char count[16];
      snprintf(count, sizeof count, "%d", csvr_connection_count());
      line_stream_write_line(s, count, -1);
      break;
    }
    case CSVR_CMD_RECONFIG:
      line_stream_write_line(s, "OK", -1);
      csvr_reconfigure();
      break;
    case CSVR_CMD_SHUTDOWN:
      line_stream_write_line(s, "OK", -1);
      line_stream_flush(s);
      proc_exit(0);
    case CSVR_CMD_UNKNOWN:
      log_unrecognized(line, len);
      line_stream_write_line(s, "FAIL", -1);
      break;
  }
  if (line_stream_flush(s) != 0) {
    log_message("301 Internal warning: Unable to flush CSVR response buffer: %m");
    return false;
  }
  return true;
}

// Every local user can reach 127.0.0.1, so the address alone says nothing:
// only a socket of root or of this daemon's own user may command it.
bool peer_owner_ok(int fd) {
  uid_t uid = 0;
  const bool known = tcp_peer_uid(fd, &uid) == 0;
  if (known && (uid == 0 || uid == geteuid())) return true;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  char host[INET_ADDRSTRLEN] = "??";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
  const unsigned port = ntohs(peer.sin_port);
  // A peer that keeps trying comes from a new port, or a new address, each
  // time: it is told apart by its user.
  char sender[REFUSAL_SENDER_MAX + 1];
  localpeer_sender_text(sender, sizeof sender, known ? 0 : -1, uid);
  if (known) {
    refusal_log(sender, "512 Unauthorized control port connect attempt from user %u (%s port %u)",
                static_cast<unsigned>(uid), host, port);
  } else {
    refusal_log(sender, "512 Unauthorized control port connect attempt from %s port %u (no owner found)",
                host, port);
  }
  return false;
}

void serve(int fd) {
  line_stream* s = line_stream_new(fd, kBufferSize, kBufferSize, LINE_STREAM_TIMED);
  if (!s) return;
  line_stream_set_timeout(s, idle_timeout.load());
  for (;;) {
    char* line = nullptr;
    size_t len = 0;
    if (line_stream_read_line(s, &line, &len) != 0) {
      if (errno == EAGAIN)
        log_message("301 Internal warning: Timed out waiting for a command in csvr_listener.");
      break;
    }
    if (!line) continue;
    if (!run_command(s, line, len)) break;
  }
  line_stream_free(s);
}

}  // namespace

void* csvr_listener(void*) {
  for (;;) {
    const int fd = accept4(control_sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Anything but an interruption waits a moment, so a lasting failure
      // (out of descriptors) does not spin.
      if (report_socket_error("accept", __FILE__, __LINE__) != 2) usleep(100000);
      continue;
    }
    if (fd > highest_open_fd) highest_open_fd = fd;
    // Replies go out in parts of at most 1024 bytes: without this the last
    // part of a long LIST would wait for the peer's delayed acknowledgement.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (control_peer_ok(fd) && peer_owner_ok(fd)) serve(fd);
    if (close(fd) != 0) {
      char err[128];
      log_message("401 Internal error: Error closing socket %d (%s) at %s line %d", fd,
                  strerror_r(errno, err, sizeof err), __FILE__, __LINE__);
    }
  }
  return nullptr;
}
