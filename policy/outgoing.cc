// Outgoing stream connections of a call.
#include "policy/outgoing.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "policy/endpoint.h"
#include "policy/kmod.h"
#include "runtime/log/log.h"
#include "runtime/net/dotted.h"

namespace {

constexpr int kSockets = 10;

// A getsockname failure gives -1 on a socket that is already connected; the socket stays the
// caller's to close.
int connect_to(int sock, const sockaddr_in& to, sockaddr_in* actual) {
  if (connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return -1;
  if (actual) {
    socklen_t len = sizeof *actual;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(actual), &len) != 0) return -1;
  }
  return 0;
}

}  // namespace

// Ends in a plain connect, a bound connect, or a bound connect announced to the kernel module
// first. The socket is left open on failure, so tr_connect_retry closes it after a failed try.
int _tr_connect(int sock, const tr_endpoint* required_dst, const tr_endpoint* required_src,
                sockaddr_in* actual, int flags) {
  if (!required_dst) {
    log_message("401 Internal error: required_dst not provided to _tr_connect");
    errno = EINVAL;
    return -1;
  }
  if (!required_src) {
    log_message("401 Internal error: required_src not provided to _tr_connect");
    errno = EINVAL;
    return -1;
  }
  const sockaddr_in& to = required_dst->address;
  const sockaddr_in& from = required_src->address;
  // The plain flag overrides an encrypted destination tunnel, so the tunnel refusals below do not
  // apply to it.
  const bool into_tunnel = tunnel_encrypted(required_dst->tunnel) && !(flags & TR_CONNECT_PLAIN);

  // Without an interface address there is nothing to bind to. A tunnel call is refused; another
  // goes on unbound, with a warning when a particular source was required.
  if (required_dst->interface_address == 0) {
    if (from.sin_addr.s_addr != 0) {
      const dotted src(from.sin_addr.s_addr), ifa(0);
      if (into_tunnel) {
        log_message(
            "343 ProxiedVPN Warning: Could not force connection into VPN tunnel. Connection will be aborted. "
            "Required source ip=%s, destination interface address=%s",
            src.text, ifa.text);
        errno = EINVAL;
        return -1;
      }
      log_message(
          "343 transparency Warning: Client transparency not performed for call. Required source ip=%s, "
          "destination interface address=%s",
          src.text, ifa.text);
    } else if (into_tunnel) {
      log_message(
          "343 VPN Warning: outgoing interface not determined for connection going into a VPN tunnel. "
          "Connection will be aborted.");
      errno = EINVAL;
      return -1;
    }
    return connect_to(sock, to, actual);
  }

  // Leave by the interface that faces the destination.
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = required_dst->interface_address;
  bound.sin_port = from.sin_port;
  if (from.sin_port) {
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (bind(sock, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) return -1;
  socklen_t len = sizeof bound;
  // For a required port of 0, bind picked a free one; the comparison and the module's record below
  // need the real number.
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return -1;

  // A required port of 0 accepts whatever bind chose: with equal addresses, required port 0 and
  // bound port 40000 still count as the own source.
  const bool own_source = bound.sin_addr.s_addr == from.sin_addr.s_addr &&
                          (from.sin_port == 0 || from.sin_port == bound.sin_port);
  if ((flags & TR_CONNECT_PLAIN) || (own_source && !into_tunnel)) return connect_to(sock, to, actual);

  kmod_transparency t{};
  t.protocol = 6;
  t.far_address = to.sin_addr.s_addr;
  t.far_port = to.sin_port;
  // A required source address of 0 names no source, so the bound address and port are used
  // together as the client's.
  t.client_address = from.sin_addr.s_addr ? from.sin_addr.s_addr : bound.sin_addr.s_addr;
  t.client_port = from.sin_addr.s_addr ? from.sin_port : bound.sin_port;
  t.local_address = bound.sin_addr.s_addr;
  t.local_port = bound.sin_port;
  t.client_tunnel = required_src->tunnel;
  t.far_tunnel = required_dst->tunnel;
  // This precedes connect because connect sends the connection's first packet.
  if (TRANSPARENCY_SET(&t, 1) != 0) {
    // EADDRINUSE is the one error that tr_connect_retry answers with another port.
    if (errno == EEXIST) errno = EADDRINUSE;
    return -1;
  }
  return connect_to(sock, to, actual);
}

int tr_connect_retry(const tr_conn_info* record, const char* caller) {
  if (!record) {
    errno = EINVAL;
    return -1;
  }
  tr_endpoint source{};
  source.address = record->nat_source;
  source.address.sin_family = AF_INET;
  source.tunnel = record->source.tunnel;
  const int flags = (record->flags & TR_CONN_TO_LOCAL) ? TR_CONNECT_PLAIN : 0;
  // Each try takes a new socket, since one already bound cannot be bound again to another port.
  for (int i = 0; i < kSockets; i++) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
      log_message_unchecked("401 Internal error: socket failed (%M)");
      return -1;
    }
    tr_set_tos(sock, record->tos_control, 1);
    if (_tr_connect(sock, &record->destination, &source, nullptr, flags) == 0) return sock;
    // Saved first, because close may change errno.
    const int error = errno;
    close(sock);
    // With port 0 there is no fixed port left to give up, so any failure then goes to the caller,
    // EADDRINUSE included.
    if (error != EADDRINUSE || source.address.sin_port == 0) {
      errno = error;
      return -1;
    }
    log_message("228 %s: can't connect to %s port %d (local port %d already in use; retrying)",
                caller ? caller : "", dotted(record->destination.address.sin_addr.s_addr).text,
                ntohs(record->destination.address.sin_port), ntohs(source.address.sin_port));
    source.address.sin_port = 0;
  }
  errno = EADDRINUSE;
  return -1;
}
