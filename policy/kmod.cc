// Kernel-module interface.  The two files are normally the module's /proc
// entries; where a stand-in takes the module's place they are Unix sockets,
// and this file is the only place that knows it: opening connects instead,
// and an ioctl becomes one request message answered by one reply message
// (policy/kmod_wire.h).  The raw-packet connection carries only datagrams,
// so its ioctls travel over a companion control connection tied to it.
#include "policy/kmod.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "policy/kmod_wire.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

// How long a stand-in may take to answer one request.
constexpr int kReplyTimeoutMs = 5000;

rmutex control_lock;
int control_fd = -1;
// Set when a stand-in connection failed as a transport (the stand-in went
// away or answered out of turn): the descriptor is closed on release, so
// that the next request connects again.
bool control_broken = false;

std::atomic<uint32_t> wire_seq{0};

// Raw-packet connections to a stand-in, with the companion that carries
// their ioctls (-1 until the first one).
struct raw_connection {
  int fd;
  dev_t dev;
  ino_t ino;
  int companion;
  sockaddr_un name;  // the data socket's own (autobound) name
  socklen_t name_len;
};
rmutex raw_lock;
std::vector<raw_connection> raw_connections;

bool file_path(char* buf, size_t size, const char* name) {
  const char* dir = getenv(KMOD_DIR_ENV);
  if (!dir || !*dir) dir = KMOD_DIR_DEFAULT;
  const int n = snprintf(buf, size, "%s/%s", dir, name);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

void close_keep_errno(int fd) {
  const int e = errno;
  close(fd);
  errno = e;
}

// A SEQPACKET connection to the stand-in's socket at path; autobind gives
// the socket a name the stand-in can be told later.
int connect_seqpacket(const char* path, bool autobind) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (fd < 0) return -1;
  if (autobind && bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa_family_t)) != 0) {
    close_keep_errno(fd);
    return -1;
  }
  strcpy(sa.sun_path, path);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close_keep_errno(fd);
    return -1;
  }
  return fd;
}

int open_file(const char* path, bool autobind) {
  struct stat st;
  if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) return connect_seqpacket(path, autobind);
  return open(path, O_RDWR);
}

// The module takes a datagram written to its raw-packet file in the write
// itself; through the stand-in's socket it waits in this end's send buffer
// until the stand-in reads it.  The buffer is made deep enough that a burst
// of a busy proxy never meets a full one (EAGAIN on the non-blocking
// descriptor would lose the datagram).
void deep_send_buffer(int fd) {
  const int size = 32 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Bytes of record the module writes back for a request code.
size_t reply_record_size(uint32_t code) { return (_IOC_DIR(code) & _IOC_READ) ? _IOC_SIZE(code) : 0; }

// One request over a stand-in connection: the ioctl's result, or -1 with
// errno: the stand-in's answer, or the transport's own failure (EPIPE when
// the stand-in went away, ETIMEDOUT when it did not answer, EPROTO for a
// malformed reply), which also sets *broken.
int wire_call(int fd, uint32_t code, void* record, size_t size, bool* broken) {
  *broken = false;
  if (size > KMOD_WIRE_MAX - sizeof(kmod_wire_request)) {
    errno = EINVAL;
    return -1;
  }
  auto transport_failure = [broken](int error) {
    *broken = true;
    errno = error;
    return -1;
  };
  const uint32_t seq = ++wire_seq;
  kmod_wire_request head{KMOD_WIRE_MAGIC, code, seq, static_cast<uint32_t>(size)};
  iovec out[2] = {{&head, sizeof head}, {record, size}};
  msghdr msg{};
  msg.msg_iov = out;
  msg.msg_iovlen = size ? 2 : 1;
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return transport_failure(errno);
  if (static_cast<size_t>(n) != sizeof head + size) return transport_failure(EPROTO);

  const size_t expect = reply_record_size(code);
  uint8_t small[sizeof(kmod_wire_reply) + 256];
  std::vector<uint8_t> large;
  uint8_t* buf = small;
  size_t cap = sizeof small;
  if (sizeof(kmod_wire_reply) + expect + 1 > cap) {
    large.resize(sizeof(kmod_wire_reply) + expect + 1);
    buf = large.data();
    cap = large.size();
  }
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, kReplyTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return transport_failure(errno);
    if (r == 0) return transport_failure(ETIMEDOUT);
    const ssize_t got = recv(fd, buf, cap, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return transport_failure(errno);
    if (got == 0) return transport_failure(EPIPE);
    kmod_wire_reply reply;
    if (static_cast<size_t>(got) < sizeof reply) return transport_failure(EPROTO);
    memcpy(&reply, buf, sizeof reply);
    if (reply.seq != seq) continue;  // the late answer of a request given up on
    if (reply.result < 0) {
      errno = reply.error > 0 ? reply.error : EIO;
      return -1;
    }
    if (reply.size != static_cast<uint32_t>(got) - sizeof reply || reply.size != expect)
      return transport_failure(EPROTO);
    if (expect) memcpy(record, buf + sizeof reply, expect);
    return reply.result;
  }
}

// The companion of a raw-packet connection, made on first use; -1 with
// errno when it cannot be made.  Called with raw_lock held.
int companion_of(raw_connection& raw) {
  if (raw.companion >= 0) return raw.companion;
  char path[KMOD_PATH_SIZE];
  if (!file_path(path, sizeof path, "control")) return -1;
  const int fd = connect_seqpacket(path, false);
  if (fd < 0) return -1;
  bool broken;
  if (wire_call(fd, KMOD_WIRE_ATTACH, &raw.name, raw.name_len, &broken) != 0) {
    close_keep_errno(fd);
    return -1;
  }
  raw.companion = fd;
  return fd;
}

raw_connection* find_raw(int fd, const struct stat& st) {
  for (raw_connection& r : raw_connections)
    if (r.fd == fd && r.dev == st.st_dev && r.ino == st.st_ino) return &r;
  return nullptr;
}

int socket_ioctl(int fd, const struct stat& st, unsigned long code, void* record, size_t size) {
  bool broken = false;
  {
    rmutex_guard g(raw_lock);
    if (raw_connection* raw = find_raw(fd, st)) {
      const int companion = companion_of(*raw);
      if (companion < 0) return -1;
      const int rc = wire_call(companion, static_cast<uint32_t>(code), record, size, &broken);
      if (broken) {
        close_keep_errno(raw->companion);
        raw->companion = -1;
      }
      return rc;
    }
  }
  const int rc = wire_call(fd, static_cast<uint32_t>(code), record, size, &broken);
  // The caller holds the control mutex when fd is the process's descriptor.
  if (broken && fd == control_fd) control_broken = true;
  return rc;
}

void register_raw(int fd) {
  raw_connection r{};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  r.fd = fd;
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  r.companion = -1;
  r.name_len = sizeof r.name;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&r.name), &r.name_len) != 0) return;
  rmutex_guard g(raw_lock);
  raw_connections.push_back(r);
}

void forget_raw(int fd) {
  rmutex_guard g(raw_lock);
  for (size_t i = 0; i < raw_connections.size(); i++) {
    if (raw_connections[i].fd != fd) continue;
    if (raw_connections[i].companion >= 0) close(raw_connections[i].companion);
    raw_connections.erase(raw_connections.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

const char* dotted(uint32_t address, char* buf, size_t size) {
  in_addr a{address};
  return inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(size));
}

}  // namespace

void kmod_control_path(char* buf, size_t size) {
  if (!file_path(buf, size, "control") && size) buf[0] = '\0';
}

void kmod_rawpacket_path(char* buf, size_t size) {
  if (!file_path(buf, size, "rawpacket") && size) buf[0] = '\0';
}

int kmod_open_control() {
  char path[KMOD_PATH_SIZE];
  if (!file_path(path, sizeof path, "control")) return -1;
  return open_file(path, false);
}

int kmod_open_rawpacket() {
  char path[KMOD_PATH_SIZE];
  if (!file_path(path, sizeof path, "rawpacket")) return -1;
  const int fd = open_file(path, true);
  if (fd < 0) return fd;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) deep_send_buffer(fd);
  register_raw(fd);
  return fd;
}

int kmod_close_rawpacket(int fd) {
  forget_raw(fd);
  return close(fd);
}

int kmod_control_acquire(int report) {
  rmutex_lock(&control_lock);
  if (control_fd >= 0) return control_fd;
  const int fd = kmod_open_control();
  if (fd < 0) {
    const int e = errno;
    rmutex_unlock(&control_lock);
    errno = e;
    if (report)
      log_message(
          "457 vpnDriver Error: The kernel VPN driver cannot be opened. Check that installation was "
          "successful. (%m)");
    return -1;
  }
  control_fd = fd;
  return fd;
}

void kmod_control_release() {
  const int e = errno;
  if (control_broken) {
    close(control_fd);
    control_fd = -1;
    control_broken = false;
  }
  rmutex_unlock(&control_lock);
  errno = e;
}

void kmod_control_drop(int fd) {
  const int e = errno;
  close(fd);
  if (fd == control_fd) {
    control_fd = -1;
    control_broken = false;
  }
  rmutex_unlock(&control_lock);
  errno = e;
}

int kmod_ioctl(int fd, unsigned long code, void* record, size_t size, const char* text) {
  struct stat st;
  int rc;
  if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
    rc = socket_ioctl(fd, st, code, record, size);
  else
    rc = ioctl(fd, code, record);
  if (rc < 0 && text && !(code == KMOD_FASTPATH_SET && errno == EACCES))
    log_message_unchecked("401 Internal error: %s ioctl fails (%M)", text);
  return rc;
}

int getrealdest(kmod_transparency* record, int report) {
  const int fd = kmod_control_acquire(report);
  if (fd < 0) return -1;
  record->local_port = record->far_port;
  if (kmod_ioctl(fd, KMOD_GETREALDEST, record, sizeof *record, nullptr) == 0) {
    kmod_control_release();
    return 0;
  }
  if (errno == ENOENT) {
    // Not diverted: the client reached this system itself.
    record->far_address = record->local_address;
    memset(&record->client_tunnel, 0, sizeof record->client_tunnel);
    memset(&record->far_tunnel, 0, sizeof record->far_tunnel);
    kmod_control_release();
    return 0;
  }
  char client[INET_ADDRSTRLEN];
  log_message_unchecked(
      "401 Internal error: Unable to get transparency record for call from %s to port %d: %M",
      dotted(record->client_address, client, sizeof client), ntohs(record->far_port));
  kmod_control_drop(fd);
  return -1;
}

int TRANSPARENCY_SET(kmod_transparency* record, int report) {
  const int fd = kmod_control_acquire(report);
  if (fd < 0) return -1;
  if (kmod_ioctl(fd, KMOD_TRANSPARENCY_SET, record, sizeof *record,
                 report ? "set Transparency record" : nullptr) == 0) {
    kmod_control_release();
    return 0;
  }
  if (report) log_message_unchecked("401 Internal error: TRANSPARENCY_SET fails (%M)");
  kmod_control_drop(fd);
  return -1;
}

int port_receive_control(int protocol, int port, int mode) {
  const int fd = kmod_control_acquire(1);
  if (fd < 0) return -1;
  kmod_port_receive rec{mode, static_cast<uint8_t>(protocol), 0, static_cast<uint16_t>(port)};
  const int rc = kmod_ioctl(fd, KMOD_PORT_RECEIVE, &rec, sizeof rec, nullptr);
  if (rc < 0)
    log_message("301 Internal warning: port_receive_control(%d,%d,%d) failed: %m", protocol, port, mode);
  kmod_control_release();
  return rc < 0 ? -1 : 0;
}

int kdrv_port_receive(int protocol, int port, int mode) {
  if (port_receive_control(protocol, port, mode) == 0) return 0;
  port_receive_control(protocol, port, KMOD_PORT_RESET);
  return port_receive_control(protocol, port, mode);
}

int kdrv_session_check(const kmod_session_key* key) {
  const int fd = kmod_control_acquire(1);
  if (fd < 0) return -1;
  kmod_session_key k = *key;
  const int rc = kmod_ioctl(fd, KMOD_SESSION_CHECK, &k, sizeof k, nullptr);
  kmod_control_release();
  return rc < 0 ? -1 : 0;
}

int fastpath_kill_session(const kmod_session_key* key) {
  const int fd = kmod_control_acquire(1);
  if (fd < 0) return -1;
  kmod_session_key k = *key;
  if (kmod_ioctl(fd, KMOD_FASTPATH_KILL, &k, sizeof k, nullptr) == 0) {
    kmod_control_release();
    return 0;
  }
  if (errno != EACCES) log_message_unchecked("401 Internal error: FASTPATH kill session failed (%M)");
  kmod_control_drop(fd);
  return -1;
}

int fastpath_set_rule(const fastpath_rule* rule, int report) {
  const int fd = kmod_control_acquire(1);
  if (fd < 0) return -1;
  fastpath_rule r = *rule;
  if (kmod_ioctl(fd, KMOD_FASTPATH_SET, &r, sizeof r, report ? "set FastPath rule" : nullptr) == 0) {
    kmod_control_release();
    return 0;
  }
  if (!report && errno != EACCES) log_message_unchecked("401 Internal error: FASTPATH rule set failed (%M)");
  kmod_control_drop(fd);
  return -1;
}

int kdrv_reload_notify() {
  const int fd = kmod_control_acquire(0);
  if (fd < 0) return -1;
  if (kmod_ioctl(fd, KMOD_RELOAD_NOTIFY, nullptr, 0, nullptr) == 0) {
    kmod_control_release();
    return 0;
  }
  kmod_control_drop(fd);
  return -1;
}

namespace {

// A statistics record with what its address field stands for after it.
int stats_request(unsigned long code, kmod_stats_record* record, const void* data, size_t len) {
  const int fd = kmod_control_acquire(1);
  if (fd < 0) return -1;
  record->data_address = 0;
  std::vector<uint8_t> buf(sizeof *record + (data ? len : 0));
  memcpy(buf.data(), record, sizeof *record);
  if (data && len) memcpy(buf.data() + sizeof *record, data, len);
  const int rc = kmod_ioctl(fd, code, buf.data(), buf.size(), nullptr);
  if (rc >= 0) memcpy(record, buf.data(), sizeof *record);
  kmod_control_release();
  return rc < 0 ? -1 : 0;
}

}  // namespace

int stats_describe(kmod_stats_record* record, const void* data, size_t len) {
  const int rc = stats_request(KMOD_STATS_DESCRIBE, record, data, len);
  if (rc < 0) log_message("301 Internal warning: stats_describe failed: %m");
  return rc;
}

int kdrv_stats_set(kmod_stats_record* record, const void* data, size_t len) {
  return stats_request(KMOD_STATS_SET, record, data, len);
}

int kdrv_stats_get(kmod_stats_record* record) { return stats_request(KMOD_STATS_GET, record, nullptr, 0); }
