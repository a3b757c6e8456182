// kmodsim: the kernel-module stand-in's program.
//
//   kmodsim [-d DIR] [-r] [-R] [-p PORT] [-w OUTER:INNER:A.B.C.D/LEN]...
//           [-C DIR] [-o PID] [-P FILE]
//   kmodsim [-d DIR] -c COMMAND
//
// DIR (default: $MORVAVELMARDIR, else /proc/net/velmar) receives the
// sockets "control", "rawpacket" and "admin".  -r answers route probes on
// PORT (default: the port of the "velmar-rtglookup" service, as the
// programs find it) through a socket; on the wires they are answered from
// the inner devices on the same port.  Each -w makes a wire: TUN devices
// OUTER and INNER, the firewall's address and subnet on INNER.  -R hands
// what no proxy takes on to the firewall's kernel to be routed (by default
// only what is for the firewall itself goes there; the rest is dropped).  -C writes a
// capture file per device (raw IP) into DIR.  -o ends the program when the
// process PID is gone; -P writes the program's pid to FILE.  "ready" on
// standard output says that every socket and device is there.  Ends on the
// admin command "quit" or SIGTERM.
//
// -c sends one admin command to a running stand-in and prints the reply;
// the status is 1 when the reply is an error or there is none.

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "policy/kmod_wire.h"
#include "policy/zprobe.h"
#include "runtime/net/sockfile.h"
#include "runtime/net/sockutil.h"
#include "runtime/start/start.h"
#include "standin/kmod/kmodsim.h"

namespace {

using namespace kmodsim;

volatile sig_atomic_t stop_requested = 0;

void on_term(int) { stop_requested = 1; }

// Each listening socket's file as bound, so that only a file that is still
// ours is removed at exit.
sockfile_id bound_files[3];

int listen_at(const std::string& path, sockfile_id* id) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    fprintf(stderr, "kmodsim: path too long: %s\n", path.c_str());
    return -1;
  }
  strcpy(sa.sun_path, path.c_str());
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      !(*id = sockfile_identify(path.c_str())).valid || listen(fd, 64) != 0) {
    fprintf(stderr, "kmodsim: cannot listen at %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  return fd;
}

void large_buffers(int fd) {
  const int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

const char* kind_name(conn_kind k) {
  switch (k) {
    case conn_kind::control:
      return "control";
    case conn_kind::rawpacket:
      return "rawpacket";
    default:
      return "admin";
  }
}

uint16_t probe_port_default() {
  uint16_t cached = 0;
  return service_port("velmar-rtglookup", ZPROBE_DEFAULT_PORT, &cached);
}

bool owner_gone(pid_t owner) { return owner > 0 && kill(owner, 0) != 0 && errno == ESRCH; }

class server {
 public:
  int listeners[3] = {-1, -1, -1};  // indexed by conn_kind
  int probe_fd = -1;
  pid_t owner = 0;
  bool quit = false;

  void run() {
    while (!quit && !stop_requested && !owner_gone(owner)) step(wire_tick(conns_), true);
  }

 private:
  std::vector<connection> conns_;
  int next_id_ = 0;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(std::max<size_t>(KMOD_WIRE_MAX, 65536 + 44) + 1);
  std::vector<uint8_t> packet_ = std::vector<uint8_t>(65536);

  // One poll round; admin requests are served only when with_admin is set.
  // Returns whether anything was ready.
  bool step(int timeout_ms, bool with_admin) {
    std::vector<pollfd> fds;
    for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
    fds.push_back({probe_fd, POLLIN, 0});
    const size_t first_wire = fds.size();
    for (const wire& w : sim().wires) {
      fds.push_back({w.outer_fd, POLLIN, 0});
      fds.push_back({w.inner_fd, POLLIN, 0});
    }
    const size_t first_conn = fds.size();
    for (const connection& c : conns_)
      fds.push_back({(c.kind == conn_kind::admin && !with_admin) ? -1 : c.fd, POLLIN, 0});
    const int r = poll(fds.data(), fds.size(), timeout_ms);
    if (r <= 0) return false;
    for (int k = 0; k < 3; k++)
      if (fds[k].revents & POLLIN) accept_one(static_cast<conn_kind>(k));
    if (probe_fd >= 0 && (fds[3].revents & POLLIN)) probe_pump(probe_fd);
    for (size_t i = first_wire; i < first_conn; i++)
      if (fds[i].revents & POLLIN) pump_device((i - first_wire) / 2, (i - first_wire) % 2 == 0);
    // Connections accepted above come after the polled ones.
    std::vector<int> ready;
    for (size_t i = first_conn; i < fds.size(); i++)
      if (fds[i].revents) ready.push_back(fds[i].fd);
    for (int fd : ready) serve(fd);
    return true;
  }

  // Datagrams a device has sent, a bounded number at a time so that no
  // device starves the others.
  void pump_device(size_t index, bool outer) {
    const int fd = outer ? sim().wires[index].outer_fd : sim().wires[index].inner_fd;
    for (int i = 0; i < 64; i++) {
      const ssize_t n = read(fd, packet_.data(), packet_.size());
      if (n <= 0) return;
      if (outer)
        wire_from_outer(index, packet_.data(), static_cast<size_t>(n), conns_);
      else
        wire_from_inner(index, packet_.data(), static_cast<size_t>(n));
    }
  }

  // Everything but the admin connections, until nothing is waiting: what a
  // client sent before asking the admin socket is then recorded.
  void drain() {
    for (int i = 0; i < 100 && step(0, false); i++) {
    }
  }

  void accept_one(conn_kind kind) {
    connection c;
    c.peer_len = sizeof c.peer;
    c.fd = accept4(listeners[static_cast<int>(kind)], reinterpret_cast<sockaddr*>(&c.peer), &c.peer_len,
                   SOCK_CLOEXEC);
    if (c.fd < 0) return;
    c.kind = kind;
    c.id = ++next_id_;
    large_buffers(c.fd);
    if (kind != conn_kind::admin) {
      sim().counters[std::string(kind_name(kind)) + "_opens"]++;
      record(std::string("open ") + kind_name(kind) + " id=" + std::to_string(c.id));
    }
    conns_.push_back(c);
  }

  void serve(int fd) {
    size_t at = 0;
    while (at < conns_.size() && conns_[at].fd != fd) at++;
    if (at == conns_.size()) return;
    const ssize_t n = recv(fd, buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      if (conns_[at].kind != conn_kind::admin)
        record(std::string("close ") + kind_name(conns_[at].kind) + " id=" + std::to_string(conns_[at].id));
      close(fd);
      conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(at));
      return;
    }
    connection& c = conns_[at];
    switch (c.kind) {
      case conn_kind::control: {
        const std::vector<uint8_t> out = control_request(c, buf_.data(), static_cast<size_t>(n), conns_);
        send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        break;
      }
      case conn_kind::rawpacket: {
        // Whatever a proxy wrote is taken, as the module takes a write at
        // once: its records are read on while any wait, a bounded number a
        // round so that the other sockets and devices get their turn.
        ssize_t size = n;
        for (int i = 0; size > 0; i++) {
          if (sim().recording)
            record("rawpacket id=" + std::to_string(c.id) + " write size=" + std::to_string(size) +
                   " bytes=" + hex(buf_.data(), std::min<size_t>(static_cast<size_t>(size), 64)));
          wire_from_proxy(c, buf_.data(), static_cast<size_t>(size));
          if (i == 255) break;
          size = recv(fd, buf_.data(), buf_.size(), MSG_DONTWAIT);
        }
        break;
      }
      case conn_kind::admin: {
        const std::string command(reinterpret_cast<const char*>(buf_.data()), static_cast<size_t>(n));
        drain();
        const std::string answer = admin_command(command, conns_, &quit);
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        break;
      }
    }
  }
};

// "OUTER:INNER:A.B.C.D/LEN" into a wire.
bool parse_wire(const std::string& text, wire* out) {
  const size_t c1 = text.find(':'), c2 = text.find(':', c1 == std::string::npos ? 0 : c1 + 1);
  const size_t slash = text.find('/', c2 == std::string::npos ? 0 : c2);
  if (c1 == std::string::npos || c2 == std::string::npos || slash == std::string::npos) return false;
  wire w;
  w.outer_name = text.substr(0, c1);
  w.inner_name = text.substr(c1 + 1, c2 - c1 - 1);
  char* end = nullptr;
  const long len = strtol(text.c_str() + slash + 1, &end, 10);
  if (*end || len < 1 || len > 30 || w.outer_name.empty() || w.inner_name.empty()) return false;
  if (!parse_address(text.substr(c2 + 1, slash - c2 - 1), &w.address)) return false;
  w.mask = htonl(~0u << (32 - len));
  *out = w;
  return true;
}

// -c: one admin command to a running stand-in.
int admin_client(const std::string& dir, const std::string& command) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = dir + "/admin";
  if (path.size() >= sizeof sa.sun_path) return 1;
  strcpy(sa.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    fprintf(stderr, "kmodsim: cannot reach %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  if (send(fd, command.data(), command.size(), MSG_NOSIGNAL) < 0) return 1;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) {
    fprintf(stderr, "kmodsim: no answer\n");
    return 1;
  }
  const ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (size < 0) return 1;
  std::string reply(static_cast<size_t>(size) + 1, '\0');
  const ssize_t n = recv(fd, reply.data(), reply.size(), 0);
  close(fd);
  if (n < 0) return 1;
  reply.resize(static_cast<size_t>(n));
  fputs(reply.c_str(), stdout);
  if (!reply.empty() && reply.back() != '\n') fputc('\n', stdout);
  return reply.rfind("error", 0) == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  std::string dir;
  if (const char* env = getenv(KMOD_DIR_ENV); env && *env) dir = env;
  if (dir.empty()) dir = KMOD_DIR_DEFAULT;
  bool probes = false;
  long port = -1;
  std::string capture_dir, pid_file, command;
  bool client = false;
  pid_t owner = 0;
  for (int opt; (opt = getopt(argc, argv, "d:rRp:w:C:o:P:c:")) != -1;) {
    switch (opt) {
      case 'R':
        sim().routing = true;
        break;
      case 'd':
        dir = optarg;
        break;
      case 'r':
        probes = true;
        break;
      case 'p':
        port = strtol(optarg, nullptr, 10);
        break;
      case 'w': {
        wire w;
        if (!parse_wire(optarg, &w)) {
          fprintf(stderr, "kmodsim: bad wire %s (OUTER:INNER:A.B.C.D/LEN)\n", optarg);
          return 2;
        }
        sim().wires.push_back(w);
        break;
      }
      case 'C':
        capture_dir = optarg;
        break;
      case 'o':
        owner = static_cast<pid_t>(strtol(optarg, nullptr, 10));
        break;
      case 'P':
        pid_file = optarg;
        break;
      case 'c':
        client = true;
        command = optarg;
        break;
      default:
        fprintf(
            stderr,
            "usage: kmodsim [-d dir] [-r] [-R] [-p port] [-w outer:inner:address/len]... [-C dir] [-o pid] "
            "[-P file]\n       kmodsim [-d dir] -c command\n");
        return 2;
    }
  }
  if (client) return admin_client(dir, command);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  server srv;
  srv.owner = owner;
  srv.listeners[static_cast<int>(conn_kind::control)] =
      listen_at(dir + "/control", &bound_files[static_cast<int>(conn_kind::control)]);
  srv.listeners[static_cast<int>(conn_kind::rawpacket)] =
      listen_at(dir + "/rawpacket", &bound_files[static_cast<int>(conn_kind::rawpacket)]);
  srv.listeners[static_cast<int>(conn_kind::admin)] =
      listen_at(dir + "/admin", &bound_files[static_cast<int>(conn_kind::admin)]);
  for (int fd : srv.listeners)
    if (fd < 0) return 1;
  const uint16_t p = port > 0 && port < 65536 ? static_cast<uint16_t>(port) : probe_port_default();
  sim().probe_port = p;
  if (probes) {
    srv.probe_fd = probe_open(p);
    if (srv.probe_fd < 0) {
      fprintf(stderr, "kmodsim: cannot answer probes on port %u: %s\n", p, strerror(errno));
      return 1;
    }
  }
  if (!wires_open(capture_dir)) return 1;
  if (!pid_file.empty()) {
    FILE* f = fopen(pid_file.c_str(), "w");
    if (!f || fprintf(f, "%d\n", static_cast<int>(getpid())) < 0 || fclose(f) != 0) {
      fprintf(stderr, "kmodsim: cannot write %s\n", pid_file.c_str());
      return 1;
    }
  }
  printf("ready\n");
  fflush(stdout);
  srv.run();
  wires_close();
  for (const conn_kind k : {conn_kind::control, conn_kind::rawpacket, conn_kind::admin})
    sockfile_remove_own((dir + "/" + kind_name(k)).c_str(), bound_files[static_cast<int>(k)]);
  if (!pid_file.empty()) unlink(pid_file.c_str());
  return 0;
}
