// Socket utilities.
#include "runtime/net/sockutil.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "runtime/conf/config.h"
#include "runtime/host/hostinfo.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

bool port_allowed(int port) {
  if (port == 888) return true;
  if (port < 1024) return false;
  if (config_get_bool("relaxed_user_ports", 0) == 1) return true;
  return port >= 8000 && port <= 8999;
}

struct buffer_sizes {
  int recv;
  int send;
};

// The global sizes are read once per process; the sizes of the last port
// asked for are kept beside its port.
rmutex sizes_lock;
bool have_global = false;
buffer_sizes global_sizes{};
int last_port = -1;
buffer_sizes last_sizes{};

buffer_sizes read_global() {
  const int buffer = config_get_int("buffer", 0);
  return {config_get_int("buffer_recv", buffer), config_get_int("buffer_send", buffer)};
}

buffer_sizes read_port(int port, buffer_sizes global) {
  char key[64];
  snprintf(key, sizeof key, "buffer.%d", port);
  const int both = config_get_int(key, 0);
  buffer_sizes s = both != 0 ? buffer_sizes{both, both} : global;
  snprintf(key, sizeof key, "buffer_send.%d", port);
  s.send = config_get_int(key, s.send);
  snprintf(key, sizeof key, "buffer_recv.%d", port);
  s.recv = config_get_int(key, s.recv);
  return s;
}

// Keys are read with no lock of this module held (a reload of config.cf
// may need other locks); only the cache is touched under the lock.
buffer_sizes sizes_for(int port) {
  buffer_sizes global;
  {
    rmutex_guard g(sizes_lock);
    if (port == last_port) return last_sizes;
    global = global_sizes;
    if (!have_global) global.recv = -1;
  }
  if (global.recv == -1) {
    global = read_global();
    rmutex_guard g(sizes_lock);
    if (!have_global) {
      global_sizes = global;
      have_global = true;
    }
    global = global_sizes;
  }
  const buffer_sizes s = read_port(port, global);
  rmutex_guard g(sizes_lock);
  last_port = port;
  last_sizes = s;
  return s;
}

}  // namespace

int connect_checked(int sock, const struct sockaddr* dest, socklen_t len) {
  if (!dest) {
    errno = EINVAL;
    return -1;
  }
  if (dest->sa_family != AF_INET || len < sizeof(sockaddr_in)) {
    char path[sizeof(sockaddr_un::sun_path) + 1] = "??";
    if (dest->sa_family == AF_UNIX && len > offsetof(sockaddr_un, sun_path)) {
      const auto* un = reinterpret_cast<const sockaddr_un*>(dest);
      const size_t n =
          strnlen(un->sun_path, std::min<size_t>(len - offsetof(sockaddr_un, sun_path), sizeof un->sun_path));
      memcpy(path, un->sun_path, n);
      path[n] = '\0';
    }
    // Through the exported syslog (the record engine's), as the other
    // family's refusal has always been logged.
    syslog(LOG_ERR, "515 User attempted to connect to af=%d port %s", dest->sa_family, path);
    errno = EINVAL;
    return -1;
  }
  const auto* sin = reinterpret_cast<const sockaddr_in*>(dest);
  const int port = ntohs(sin->sin_port);
  const in_addr_t addr = sin->sin_addr.s_addr;
  if (!port_allowed(port) && (addr == 0 || is_local_address(&addr))) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    log_message("515 User attempted to connect to %s port %d (invalid connection to firewall)", text, port);
    errno = EINVAL;
    return -1;
  }
  set_socket_buffers(sock, port, 0);
  if (connect(sock, dest, len) != 0) return -1;
  const int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return 0;
}

void set_socket_buffers(int sock, int port, int exchange) {
  buffer_sizes s = sizes_for(port);
  if (exchange) std::swap(s.recv, s.send);
  if (s.recv != 0) setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &s.recv, sizeof s.recv);
  if (s.send != 0) setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &s.send, sizeof s.send);
}

uint16_t service_port(const char* name, uint16_t def, uint16_t* cache) {
  if (cache && *cache != 0) return *cache;
  uint16_t port = def;
  if (name && *name) {
    struct servent result;
    struct servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(name, nullptr, &result, buf, sizeof buf, &found) == 0 && found)
      port = ntohs(static_cast<uint16_t>(found->s_port));
    char key[256];
    snprintf(key, sizeof key, "port.%s", name);
    port = static_cast<uint16_t>(config_get_int(key, port));
  }
  if (cache) *cache = port;
  return port;
}

// poll rather than select: a descriptor above FD_SETSIZE would overrun
// an fd_set.
int wait_for_it(int fd, int seconds) {
  pollfd p{fd, POLLIN, 0};
  const int n = poll(&p, 1, seconds < 0 ? 0 : seconds * 1000);
  return n > 0 ? 1 : n;
}

const char* skip_whitespace(const char* text) {
  if (!text) return text;
  while (static_cast<unsigned char>(*text) < 128 && *text && isspace(static_cast<unsigned char>(*text)))
    ++text;
  return text;
}

char* skip_whitespace(char* text) {
  return const_cast<char*>(skip_whitespace(static_cast<const char*>(text)));
}

char* trim_whitespace(char* text) {
  if (!text) return text;
  char* end = text + strlen(text);
  while (end > text) {
    const unsigned char c = static_cast<unsigned char>(end[-1]);
    if (c >= 128 || !isspace(c)) break;
    --end;
  }
  *end = '\0';
  return end;
}

namespace {

// One exact lookup in the kernel's socket table (sock_diag): the socket the
// kernel finds for the id, as inet_diag describes it.  0 with *found
// filled; -1 when there is none or the kernel did not answer in time.
int diag_lookup(uint8_t protocol, const inet_diag_sockid& id, inet_diag_msg* found) {
  const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = protocol;
  ask.request.idiag_states = ~0u;
  ask.request.id = id;
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int result = -1;
  alignas(nlmsghdr) char answer[8192];
  if (sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
          static_cast<ssize_t>(sizeof ask) &&
      wait_for_it(nl, 2) == 1) {
    const ssize_t n = recv(nl, answer, sizeof answer, MSG_DONTWAIT);
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    if (n > 0 && NLMSG_OK(h, static_cast<size_t>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      memcpy(found, NLMSG_DATA(h), sizeof *found);
      result = found->idiag_family == AF_INET ? 0 : -1;
    }
  }
  close(nl);
  return result;
}

}  // namespace

int tcp_peer_uid(int fd, uid_t* uid) {
  sockaddr_in peer{}, local{};
  socklen_t peer_len = sizeof peer, local_len = sizeof local;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || peer.sin_family != AF_INET ||
      local.sin_family != AF_INET)
    return -1;
  // The peer's socket has the peer's address as its own ("src") and this
  // end as its far end ("dst").
  inet_diag_sockid id{};
  id.idiag_sport = peer.sin_port;
  id.idiag_dport = local.sin_port;
  id.idiag_src[0] = peer.sin_addr.s_addr;
  id.idiag_dst[0] = local.sin_addr.s_addr;
  inet_diag_msg m{};
  if (diag_lookup(IPPROTO_TCP, id, &m) != 0) return -1;
  // A lookup can also find a listening socket on the peer's port, or a
  // connection no process holds (inode 0): neither names the peer.
  if (m.id.idiag_sport != peer.sin_port || m.id.idiag_dport != local.sin_port ||
      m.id.idiag_src[0] != peer.sin_addr.s_addr || m.id.idiag_dst[0] != local.sin_addr.s_addr ||
      m.idiag_inode == 0)
    return -1;
  *uid = m.idiag_uid;
  return 0;
}

int udp_sender_uid(int fd, const sockaddr_in& from, uid_t* uid) {
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET ||
      from.sin_family != AF_INET || local.sin_addr.s_addr == htonl(INADDR_ANY))
    return -1;
  // The kernel looks a UDP socket up as the receiver of a datagram: the
  // one that would take a datagram from this end ("src") to the sender's
  // address and port ("dst") is the socket that sent from there.
  inet_diag_sockid id{};
  id.idiag_sport = local.sin_port;
  id.idiag_dport = from.sin_port;
  id.idiag_src[0] = local.sin_addr.s_addr;
  id.idiag_dst[0] = from.sin_addr.s_addr;
  inet_diag_msg m{};
  if (diag_lookup(IPPROTO_UDP, id, &m) != 0) return -1;
  // The socket found must sit on the sender's port, at the sender's
  // address or at any address, and, when connected, be connected here.
  const bool own_end = m.id.idiag_sport == from.sin_port &&
                       (m.id.idiag_src[0] == from.sin_addr.s_addr || m.id.idiag_src[0] == htonl(INADDR_ANY));
  const bool far_end = m.id.idiag_dst[0] == htonl(INADDR_ANY) ||
                       (m.id.idiag_dst[0] == local.sin_addr.s_addr && m.id.idiag_dport == local.sin_port);
  if (!own_end || !far_end || m.idiag_inode == 0) return -1;
  *uid = m.idiag_uid;
  return 0;
}
