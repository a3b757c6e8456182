// Connection-information record: the builders, re-targeting, copy and
// release, and the record's text.
#include "policy/conninfo.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "policy/endpoint.h"
#include "policy/kmod.h"
#include "policy/natmap.h"
#include "policy/transform.h"
#include "runtime/conf/config.h"
#include "runtime/host/hostinfo.h"
#include "runtime/host/hostlookup.h"
#include "runtime/host/netdb_cache.h"
#include "runtime/log/log.h"
#include "runtime/net/dotted.h"

namespace {

// Interface records the builder looks through.
constexpr int kInterfaceRecords = 64;
// Addresses of a destination name taken in turn.
constexpr int kDestinationAddresses = 32;
// This system's fully qualified name, terminator included.
constexpr size_t kFqdnSize = 257;

// The interface list as the kernel gives it, read once per call.
struct interface_list {
  ifreq records[kInterfaceRecords];
  int count = 0;

  // The whole array is offered as the buffer, and the count comes from the length the call leaves
  // in ifc_len. On failure a fresh list keeps count at 0, so find has nothing to search.
  bool fetch() {
    ifconf ifc{};
    ifc.ifc_len = sizeof records;
    ifc.ifc_req = records;
    if (GetInterfaceList(&ifc) != 0) return false;
    count = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
    return true;
  }
  // The record that has the address, or null.
  const ifreq* find(uint32_t address) const {
    for (int i = 0; i < count; i++) {
      // Only an AF_INET record holds a sockaddr_in, so other families are passed over before their
      // bytes are read as one. Both addresses are in network order and compare without conversion.
      // The pointer returned points into this list and lasts no longer than it does.
      if (records[i].ifr_addr.sa_family != AF_INET) continue;
      sockaddr_in sin;
      memcpy(&sin, &records[i].ifr_addr, sizeof sin);
      if (sin.sin_addr.s_addr == address) return &records[i];
    }
    return nullptr;
  }
};

// Picks one address of a name in turn.  Starts at the process id, so that
// several proxies spread their calls; unsigned, so that it wraps instead of
// going negative.
std::atomic<uint32_t> turn{static_cast<uint32_t>(getpid())};

// The port of a service text: all digits is the number itself, anything
// else a service of the protocol.  false when it names none.
bool service_port(const char* service, int protocol, uint16_t* port) {
  // An empty text does not count as digits, so it goes to the service lookup instead of becoming
  // port 0. The cast in the loop matters because isdigit is undefined for negative char values.
  bool digits = *service != '\0';
  for (const char* p = service; *p && digits; ++p) digits = isdigit(static_cast<unsigned char>(*p)) != 0;
  if (digits) {
    *port = htons(static_cast<uint16_t>(strtoul(service, nullptr, 10)));
    return true;
  }
  servent entry;
  servent* found = nullptr;
  char buf[1024];
  // The lookup can return 0 and still leave found null when there is no such service, so both are
  // tested. s_port is already in network order and must not go through htons, unlike the number
  // parsed above.
  if (getservbyname_r(service, protocol == 6 ? "tcp" : "udp", &entry, buf, sizeof buf, &found) != 0 || !found)
    return false;
  *port = static_cast<uint16_t>(found->s_port);
  return true;
}

// The address of a host text for re-targeting; by_name tells whether it was
// resolved.  false after the 308 warning.
bool destination_address(const char* host, const in_addr_t* preferred, uint32_t* address, bool* by_name) {
  in_addr_t parsed;
  // A dotted host needs no lookup. by_name is then false, and tr_set_destination gives the
  // transforms no name for it.
  if (inet_addr_parse(host, &parsed)) {
    *address = parsed;
    *by_name = false;
    return true;
  }
  in_addr_t found[kDestinationAddresses];
  const int n = netdb_cache_byname(host, found, kDestinationAddresses);
  if (n <= 0) {
    log_message("308 Warning: can't lookup host %s", host);
    return false;
  }
  // The preferred address matters only when there is a choice, so with a single address this
  // search is skipped. The first match ends the loop.
  int stick = -1;
  if (preferred && n >= 2)
    for (int i = 0; i < n && stick < 0; i++)
      if (found[i] == *preferred) stick = i;
  uint32_t index;
  // Storing the kept position makes the rotation go on from it: with three addresses and a match
  // at 1, the counter becomes 1 and the next call without a match takes found[2].
  if (stick >= 0) {
    turn.store(static_cast<uint32_t>(stick));
    index = static_cast<uint32_t>(stick);
  } else {
    // fetch_add returns the old value, so index equals the counter's new value, and concurrent
    // calls get different ones. With the counter at 7 and three addresses, index is 8 and found[2]
    // is taken. One counter serves all names, and the modulo relies on n being above 0 here.
    index = turn.fetch_add(1) + 1;
  }
  *address = found[index % static_cast<uint32_t>(n)];
  *by_name = true;
  return true;
}

// Appends to the buffer, cut at its size.
struct text_out {
  char* buf;
  size_t size;
  // Characters written so far, without the terminator. It never passes size - 1 for a non-empty
  // buffer.
  size_t used = 0;

  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // The last byte belongs to the terminator, so a full buffer takes nothing more.
    if (used + 1 >= size) return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buf + used, size - used, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, not what it wrote. The sum is
    // therefore capped: with size 32, used 30 and n 10, used becomes 31 and later calls add
    // nothing. A negative result leaves used as it was.
    if (n > 0) used = std::min(size - 1, used + static_cast<size_t>(n));
  }
};

// The two addresses are passed apart from the end because they do not both belong to it: the
// outgoing part starts at the record's NAT source. The end itself supplies only the interface and
// the tunnel.
void endpoint_part(text_out& out, const char* label, const sockaddr_in& from, const sockaddr_in& to,
                   const tr_endpoint& end) {
  char tunnel[TUNHNDL_TEXT_SIZE];
  tunhndl_format(tunnel, &end.tunnel.handle, sizeof tunnel);
  out.add("%s: %s/%d->%s/%d%s on interface %s(%s) %s", label, dotted(from.sin_addr.s_addr).text,
          ntohs(from.sin_port), dotted(to.sin_addr.s_addr).text, ntohs(to.sin_port),
          tunnel_encrypted(end.tunnel) ? " <Encrypted>" : "", end.interface_name,
          dotted(end.interface_address).text, tunnel);
}

}  // namespace

// The steps build on each other: the source end, the arrival interface, the transformed
// destination, the flags judged from that result, and the NAT step last, when the rest of the
// record is filled in.
int tr_get_conn_info_datagram(tr_conn_info* record, const sockaddr_in* client, const sockaddr_in* destination,
                              uint32_t arrival_interface, int protocol, int transparent, int to_local,
                              const tunnel_words* destination_tunnel, const tunnel_words* source_tunnel) {
  if (!record || !client || !destination) return -1;
  tr_reload_config();
  *record = tr_conn_info{};
  record->source.address = *client;
  // This may refuse the call after it has already stored a host name, which is why the record
  // needs releasing after a failure too.
  if (tr_endpoint_complete(&record->source, TR_COMPLETE_SOURCE_FLAGS) != 0) return -1;

  record->requested_destination = *destination;
  record->local_destination = to_local ? destination->sin_addr.s_addr : 0;
  if (destination_tunnel) record->destination.tunnel = *destination_tunnel;
  if (source_tunnel) record->source.tunnel = *source_tunnel;

  interface_list interfaces;
  if (!interfaces.fetch()) return -1;
  record->source.interface_address = arrival_interface;
  // An arrival address that no interface has refuses the datagram. The stream builder is milder
  // and only leaves the interface name empty.
  const ifreq* arrival = interfaces.find(arrival_interface);
  if (!arrival) {
    log_message("401 Internal error: Call arrived on an interface (%s) which is not configured.",
                dotted(arrival_interface).text);
    return -1;
  }
  // The precision stops the read at IFNAMSIZ - 1 characters, so a name that fills its field
  // without a terminator is not overrun.
  snprintf(record->source.interface_name, sizeof record->source.interface_name, "%.*s", IFNAMSIZ - 1,
           arrival->ifr_name);

  // A datagram to the arrival interface's own address names this system.
  char hint[kFqdnSize] = "";
  if (destination->sin_addr.s_addr == arrival_interface) host_fqdn(hint, sizeof hint);
  // The hint is an empty text, not null, when the datagram was addressed to anything but the
  // arrival interface.
  if (tr_apply_transform(&record->requested_destination, hint, protocol, &record->destination) != 0)
    return -1;

  // From here on the flags are judged by the transformed address, not by the one the client used.
  const sockaddr_in& to = record->destination.address;
  const bool unchanged =
      to.sin_addr.s_addr == destination->sin_addr.s_addr && to.sin_port == destination->sin_port;
  if (!unchanged || transparent) record->flags |= TR_CONN_TRANSPARENT;
  if (interfaces.find(to.sin_addr.s_addr)) record->flags |= TR_CONN_TO_LOCAL;

  tr_find_transform(&record->source, protocol, TR_SIDE_SOURCE, tr_class_table());
  record->protocol = static_cast<int16_t>(protocol);
  return tr_do_nat_mappings(record);
}

// ---------------------------------------------------------------------------
// Stream sockets

namespace {

// "report_startup_failures", read once: whether the stream builder's 238
// notices are logged.
bool report_startup_failures() {
  // The static is initialised at the first call and keeps that value, so later configuration
  // changes do not reach it.
  static const bool report = config_get_bool("report_startup_failures", 0) != 0;
  return report;
}

// The accepted socket's peer and local address.  -2 when either cannot be
// had or is not an IPv4 address (a local address of 0 or of another family
// logged as "report_getsockname_failures" asks), else 0.
int socket_ends(int fd, sockaddr_in* peer, sockaddr_in* local) {
  // sockaddr_storage has room for any address family, so the family can be checked before the
  // bytes are taken as an IPv4 address.
  sockaddr_storage got{};
  socklen_t len = sizeof got;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0) return -2;
  // A peer of another family is only noted here and refused at the end, so that a bad local
  // address still gets its warning first.
  const bool peer_ipv4 = got.ss_family == AF_INET;
  if (peer_ipv4) memcpy(peer, &got, sizeof *peer);
  // len is both input and output, and got still holds the peer. Both are reset so that the second
  // call has the full size and nothing of the peer is mistaken for the local address.
  got = sockaddr_storage{};
  len = sizeof got;
  const int rc = getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
  if (rc != 0) return -2;
  sockaddr_in here{};
  if (got.ss_family == AF_INET) memcpy(&here, &got, sizeof here);
  // For another family here stays zeroed, so the warning shows port 0 rather than bytes of a
  // different layout.
  if (got.ss_family != AF_INET || here.sin_addr.s_addr == 0) {
    if (config_get_bool("report_getsockname_failures", report_startup_failures()))
      log_message(
          "343 getsockname Warning: getsockname returned %d, and also returned an address of %d/0/%d with "
          "length %d!",
          rc, got.ss_family, ntohs(here.sin_port), static_cast<int>(len));
    return -2;
  }
  if (!peer_ipv4) return -2;
  *local = here;
  return 0;
}

// The kernel module's record of the accepted connection (getrealdest): the
// real destination in its far address and port, the tunnel words of both
// sides.  0, or -1 (logged by the request).
int kernel_record(const sockaddr_in& peer, const sockaddr_in& local, kmod_transparency* t) {
  *t = kmod_transparency{};
  // The local address goes in twice: as the far end, which the answer may replace with the real
  // destination, and as the local address. Addresses and ports stay in network order throughout.
  t->protocol = 6;
  t->far_address = local.sin_addr.s_addr;
  t->far_port = local.sin_port;
  t->client_address = peer.sin_addr.s_addr;
  t->client_port = peer.sin_port;
  t->local_address = local.sin_addr.s_addr;
  return getrealdest(t, 1);
}

int kernel_record_of(int fd, kmod_transparency* t) {
  sockaddr_in peer{}, local{};
  // The -2 of socket_ends is passed on unchanged, so callers can tell a bad socket from a request
  // the module refused with -1.
  if (const int r = socket_ends(fd, &peer, &local); r != 0) return r;
  return kernel_record(peer, local, t);
}

}  // namespace

int tr_get_real_dest(int fd, sockaddr_in* real, tunnel_words* client_tunnel, tunnel_words* far_tunnel) {
  if (!real) return -1;
  kmod_transparency t;
  // No output is written before this point, so a failure leaves the caller's variables as they
  // were.
  if (const int r = kernel_record_of(fd, &t); r != 0) return r;
  *real = sockaddr_in{};
  real->sin_family = AF_INET;
  real->sin_addr.s_addr = t.far_address;
  real->sin_port = t.far_port;
  if (client_tunnel) *client_tunnel = t.client_tunnel;
  if (far_tunnel) *far_tunnel = t.far_tunnel;
  return 0;
}

int tr_finalize_conn(int fd, tr_conn_info* record) {
  if (!record) return -1;
  kmod_transparency t;
  // Both tunnel fields are replaced only after the request succeeds. The rest of the record,
  // including its addresses and flags, is not touched.
  if (const int r = kernel_record_of(fd, &t); r != 0) return r;
  record->source.tunnel = t.client_tunnel;
  record->destination.tunnel = t.far_tunnel;
  return 0;
}

// Follows the datagram builder's order, but takes the ends from the socket and the real
// destination from the kernel module. The hint, the transforms and local_destination work on that
// real destination, while requested_destination stays the socket's local address.
int tr_get_conn_info(int fd, tr_conn_info* record, const sockaddr_in* override) {
  if (!record) return -1;
  const bool report = report_startup_failures();
  const int on = 1;
  // Keepalive lets the system notice a peer that has vanished without closing. The result is
  // ignored, so a failure here does not refuse the call.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  tr_reload_config();
  *record = tr_conn_info{};
  sockaddr_in peer{}, local{};
  if (const int r = socket_ends(fd, &peer, &local); r != 0) return r;
  record->source.address = peer;
  if (tr_endpoint_complete(&record->source, TR_COMPLETE_SOURCE_FLAGS) != 0) return -1;
  record->requested_destination = local;

  // The connection arrived on the interface of its local address.
  interface_list interfaces;
  if (!interfaces.fetch()) return -1;
  const uint32_t arrival = local.sin_addr.s_addr;
  record->source.interface_address = arrival;
  if (const ifreq* i = interfaces.find(arrival))
    snprintf(record->source.interface_name, sizeof record->source.interface_name, "%.*s", IFNAMSIZ - 1,
             i->ifr_name);

  kmod_transparency t;
  // The ends are already known, so the request is made directly instead of through
  // kernel_record_of, which would read them from the socket again.
  if (kernel_record(peer, local, &t) != 0) return -1;
  sockaddr_in real{};
  real.sin_family = AF_INET;
  real.sin_addr.s_addr = t.far_address;
  real.sin_port = t.far_port;
  record->source.tunnel = t.client_tunnel;
  record->destination.tunnel = t.far_tunnel;
  if (override) {
    if (override->sin_addr.s_addr) real.sin_addr.s_addr = override->sin_addr.s_addr;
    if (override->sin_port) real.sin_port = override->sin_port;
  }
  const uint32_t to = real.sin_addr.s_addr;
  // This is settled before the transforms, so it tells whether the client's target was on this
  // system, not whether the final one is.
  record->local_destination = (to == arrival || interfaces.find(to)) ? to : 0;

  char hint[kFqdnSize] = "";
  if (to == arrival) host_fqdn(hint, sizeof hint);
  if (tr_apply_transform(&real, hint, 6, &record->destination) != 0) return -1;

  // To another host, unless the transforms leave the call where the client
  // connected, on this system.
  record->flags =
      static_cast<uint8_t>((record->flags & ~(TR_CONN_TRANSPARENT | TR_CONN_TO_LOCAL)) | TR_CONN_TRANSPARENT);
  const sockaddr_in& dest = record->destination.address;
  if (interfaces.find(dest.sin_addr.s_addr)) {
    if (dest.sin_addr.s_addr == local.sin_addr.s_addr && dest.sin_port == local.sin_port)
      record->flags &= static_cast<uint8_t>(~TR_CONN_TRANSPARENT);
    record->flags |= TR_CONN_TO_LOCAL;
  }

  tr_find_transform(&record->source, 6, TR_SIDE_SOURCE, tr_class_table());
  record->protocol = 6;
  if (tr_do_nat_mappings(record) != 0) {
    if (report) log_message("238 callStartup Notice: tr_do_nat_mappings call failed");
    return -1;
  }
  return 0;
}

int tr_get_conn_info(int fd, tr_conn_info* record) { return tr_get_conn_info(fd, record, nullptr); }

int tr_set_destination(tr_conn_info* record, const char* host, const char* service, int protocol,
                       const in_addr_t* preferred) {
  if (!record || !host) return -1;
  // The new target; the record keeps the destination the client addressed,
  // which the statistics line shows beside the real one.
  sockaddr_in requested = record->requested_destination;
  // For other protocols the service text is ignored and the record's port stays.
  if (service && (protocol == 6 || protocol == 17)) {
    uint16_t port;
    if (!service_port(service, protocol, &port)) return -1;
    requested.sin_port = port;
  }
  uint32_t address;
  bool by_name;
  // A failure up to here leaves the record unchanged, since only the local copy has been edited.
  // After this the destination end is being rewritten.
  if (!destination_address(host, preferred, &address, &by_name)) return -1;
  requested.sin_family = AF_INET;
  requested.sin_addr.s_addr = address;

  // The interface was found for the former destination and says nothing about the new one.
  record->destination.interface_address = 0;
  record->destination.interface_name[0] = '\0';
  // The transforms get the host text only when it was resolved as a name; a dotted host passes
  // null.
  if (tr_apply_transform(&requested, by_name ? host : nullptr, protocol, &record->destination) != 0)
    return -1;

  record->flags |= TR_CONN_TRANSPARENT | TR_CONN_ORIGINATED;
  const in_addr_t to = record->destination.address.sin_addr.s_addr;
  // The bit is cleared as well as set, because the record may carry it from an earlier
  // destination.
  if (is_local_address(&to))
    record->flags |= TR_CONN_TO_LOCAL;
  else
    record->flags &= static_cast<uint8_t>(~TR_CONN_TO_LOCAL);
  record->protocol = static_cast<int16_t>(protocol);
  return tr_do_nat_mappings(record);
}

int tr_set_destination(tr_conn_info* record, const char* host, const char* service) {
  return tr_set_destination(record, host, service, 6, nullptr);
}

int tr_set_destination(tr_conn_info* record, const char* host, const char* service,
                       const in_addr_t* preferred) {
  return tr_set_destination(record, host, service, 6, preferred);
}

int tr_set_destination_proto(tr_conn_info* record, const char* host, const char* service, int protocol) {
  return tr_set_destination(record, host, service, protocol, nullptr);
}

// The counter is raised before use, so after a value of 0 the next call with three addresses takes
// found[1].
void tr_set_destination_counter(uint32_t value) { turn.store(value); }

void tr_free_conn_info(tr_conn_info* record) {
  if (!record) return;
  // free accepts null, and clearing the record drops the pointers, so releasing it a second time
  // does nothing.
  free(record->source.host_name);
  free(record->destination.host_name);
  *record = tr_conn_info{};
}

// The target must hold no host names of its own, since the assignment overwrites its pointers
// without freeing them. The pointers to transform data and the transform name stay shared with the
// original.
int tr_copy_conn_info(tr_conn_info* to, const tr_conn_info* from) {
  if (!to || !from) return -1;
  *to = *from;
  // The assignment left both records pointing at the same texts. Each name is replaced by a copy
  // so that each record can free its own.
  to->source.host_name = from->source.host_name ? strdup(from->source.host_name) : nullptr;
  to->destination.host_name = from->destination.host_name ? strdup(from->destination.host_name) : nullptr;
  // A null name in the original is not a failure; only a name that was there and could not be
  // copied counts.
  const bool short_of_memory = (from->source.host_name && !to->source.host_name) ||
                               (from->destination.host_name && !to->destination.host_name);
  if (!short_of_memory) return 0;
  // One of the two copies may have succeeded, so both are freed. The other fields stay copied.
  free(to->source.host_name);
  free(to->destination.host_name);
  to->source.host_name = to->destination.host_name = nullptr;
  return -1;
}

char* tr_conn_info_text(const tr_conn_info* record, char* buf, size_t size, int mode) {
  if (!buf || size == 0) return buf;
  // The buffer is a valid text from the start, even if nothing can be added.
  buf[0] = '\0';
  text_out out{buf, size};
  // The separator also follows the heading, so mode 0 gives an empty line between it and the
  // incoming part, and a positive mode gives two spaces there.
  const char* separator = mode == 0 ? "\n" : mode < 0 ? "\r\n" : " ";
  if (mode > 0)
    out.add("%d Connection Address Info: ", mode);
  else
    out.add("%sConnection Address Info:%s", separator, separator);
  if (!record) {
    out.add(" <null>");
    return buf;
  }
  out.add("%s", separator);
  endpoint_part(out, "Incoming", record->source.address, record->requested_destination, record->source);
  out.add("%s", separator);
  // This part runs from the NAT source to the transformed destination, whereas the incoming one
  // runs from the client to the address it asked for.
  endpoint_part(out, "Outgoing", record->nat_source, record->destination.address, record->destination);
  return buf;
}

void tr_trace_conn(const tr_conn_info* record, uint32_t connection_id) {
  char id[40] = "";
  if (connection_id != 0) snprintf(id, sizeof id, "Connection id=%ul ", connection_id);
  char text[TR_CONN_TEXT_SIZE];
  // Mode 1 keeps the text on one line, as a log entry needs. A null record is traced too and ends
  // in "<null>".
  tr_conn_info_text(record, text, sizeof text, 1);
  log_message("129 Trace: %s%s", id, text);
}

char* tr_endpoint_suffix(char* buf, size_t size, const tr_endpoint* endpoint) {
  if (!buf || size == 0) return buf;
  buf[0] = '\0';
  if (!endpoint) return buf;
  text_out out{buf, size};
  if (tunnel_encrypted(endpoint->tunnel)) {
    const uint32_t id = endpoint->tunnel.handle.id & ~TUNNEL_ID_TOP_BIT;
    if (id)
      out.add(":%u", id);
    else
      out.add(":");
    // An encrypted end without a tunnel address stops after the id; the interface address does not
    // stand in for it.
    if (endpoint->tunnel.handle.address) out.add("@%s", dotted(endpoint->tunnel.handle.address).text);
  } else if (endpoint->interface_address) {
    out.add("@%s", dotted(endpoint->interface_address).text);
  }
  return buf;
}
