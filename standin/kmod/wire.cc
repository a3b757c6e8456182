// kmodsim's packet path: the wires between the client and server
// namespaces and the firewall's, diversion to the proxies through their
// filters, the records they write back, and FastPath translation.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "standin/kmod/kmodsim.h"

namespace kmodsim {

namespace {

constexpr size_t kRecentSlots = 1024;  // datagrams handed to proxies, kept for the checks
constexpr uint64_t kIdleMs = 120000;   // a FastPath session with no packet for this long ends
constexpr uint64_t kLingerMs = 2000;   // after both FINs, for the last ACK and retransmissions
constexpr size_t kFaultsKept = 1000;
constexpr long kCaptureMax = 200000;  // packets per wire's capture files
constexpr uint8_t kHeadFill = 0xA5;   // reserved head bytes on read: a proxy must write 0

pcap_t* capture_handle = nullptr;

uint32_t address_at(const uint8_t* p) {
  uint32_t a;
  memcpy(&a, p, 4);
  return a;
}

uint16_t port_at(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

std::string endpoint(uint32_t address, uint16_t port) {
  return dotted(address) + ":" + std::to_string(ntohs(port));
}

int tun_open(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    fprintf(stderr, "kmodsim: bad device name %s\n", name.c_str());
    return -1;
  }
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "kmodsim: /dev/net/tun: %s\n", strerror(errno));
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    fprintf(stderr, "kmodsim: cannot create %s: %s\n", name.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

void capture(wire& w, bool outer, const uint8_t* pkt, size_t len) {
  pcap_dumper_t* d = outer ? w.outer_capture : w.inner_capture;
  if (!d || w.captured >= kCaptureMax) return;
  w.captured++;
  pcap_pkthdr h{};
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  h.ts.tv_sec = ts.tv_sec;
  h.ts.tv_usec = ts.tv_nsec / 1000;
  h.caplen = h.len = static_cast<bpf_u_int32>(len);
  pcap_dump(reinterpret_cast<u_char*>(d), &h, pkt);
}

// Sends a datagram out of one of a wire's devices.
void put(wire& w, bool outer, const uint8_t* pkt, size_t len) {
  capture(w, outer, pkt, len);
  const ssize_t n = write(outer ? w.outer_fd : w.inner_fd, pkt, len);
  if (n != static_cast<ssize_t>(len)) {
    sim().counters["tun_write_errors"]++;
    record("tun-write-failed dev=" + (outer ? w.outer_name : w.inner_name) +
           " errno=" + std::to_string(errno));
    return;
  }
  (outer ? w.outer_out : w.inner_out)++;
}

int wire_of_address(uint32_t address) {
  for (size_t i = 0; i < sim().wires.size(); i++)
    if (sim().wires[i].address == address) return static_cast<int>(i);
  return -1;
}

int wire_of_subnet(uint32_t address) {
  for (size_t i = 0; i < sim().wires.size(); i++) {
    const wire& w = sim().wires[i];
    if ((address & w.mask) == (w.address & w.mask)) return static_cast<int>(i);
  }
  return -1;
}

bool encrypted_source(uint32_t address) {
  for (const prefix& p : sim().encrypted)
    if ((address & p.mask) == p.net) return true;
  return false;
}

void add_fault(const std::string& text) {
  sim().counters["faults"]++;
  if (sim().faults.size() >= kFaultsKept) sim().faults.erase(sim().faults.begin());
  sim().faults.push_back(text);
  record("fault " + text);
}

// Sends a datagram towards its destination: into the firewall for its own
// addresses, out of the wire whose subnet holds it for the others.  false
// when no wire takes it.
bool route_out(const uint8_t* ip, size_t len, const char** how) {
  const uint32_t destination = address_at(ip + 16);
  int k = wire_of_address(destination);
  if (k >= 0) {
    put(sim().wires[static_cast<size_t>(k)], false, ip, len);
    *how = "inner";
    return true;
  }
  k = wire_of_subnet(destination);
  if (k < 0 && destination == INADDR_BROADCAST) k = wire_of_address(address_at(ip + 12));
  if (k < 0) return false;
  put(sim().wires[static_cast<size_t>(k)], true, ip, len);
  *how = "outer";
  return true;
}

uint16_t head_flags(const wire& w, const uint8_t* ip) {
  const uint32_t destination = address_at(ip + 16);
  const bool to_firewall = wire_of_address(destination) >= 0;
  const header_policy& p = sim().policy;
  uint16_t f = to_firewall ? HEAD_TO_FIREWALL : HEAD_TRANSPARENT;
  if (p.find_destination < 0 ? to_firewall : p.find_destination) f |= HEAD_FIND_DESTINATION;
  if (destination == INADDR_BROADCAST || destination == (w.address | ~w.mask)) f |= HEAD_BROADCAST;
  if ((ntohl(destination) >> 28) == 14) f |= HEAD_MULTICAST;
  if (p.give_back < 0 ? to_firewall : p.give_back) f |= HEAD_GIVE_BACK;
  return f;
}

void remember(int raw_id, uint8_t carried, const uint8_t* ip, size_t len) {
  auto& ring = sim().recent;
  if (ring.size() < kRecentSlots) ring.emplace_back();
  remembered& r = ring[sim().recent_next % ring.size()];
  sim().recent_next = (sim().recent_next + 1) % kRecentSlots;
  r.when_ms = now_ms();
  r.raw_id = raw_id;
  r.carried = carried;
  r.udp_unchecked = ip[9] == IPPROTO_UDP && (ip[0] & 15) == 5 && len >= 28 && ip[26] == 0 && ip[27] == 0;
  r.bytes.assign(ip, ip + len);
}

// Hands a datagram to a proxy behind its record head.
void divert(connection& conn, wire& w, const uint8_t* ip, size_t len) {
  record_head h{};
  h.arrival = w.address;
  h.flags = head_flags(w, ip);
  h.type[0] = 0x08;
  h.type[1] = 0x00;
  if (encrypted_source(address_at(ip + 12))) h.tunnel_a.flags = 0x06;
  h.carried = sim().next_carried++;
  memset(h.zero, kHeadFill, sizeof h.zero);
  iovec iov[2] = {{&h, sizeof h}, {const_cast<uint8_t*>(ip), len}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  if (sendmsg(conn.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    sim().counters["divert_dropped"]++;
    record("divert-dropped raw=" + std::to_string(conn.id) + " errno=" + std::to_string(errno));
    return;
  }
  remember(conn.id, h.carried, ip, len);
  sim().counters["diverted"]++;
  if (sim().recording)
    record("divert raw=" + std::to_string(conn.id) + " dev=" + w.outer_name + " size=" + std::to_string(len) +
           " carried=" + std::to_string(h.carried) + " flags=" + std::to_string(h.flags) +
           " protocol=" + std::to_string(ip[9]) + " src=" + dotted(address_at(ip + 12)) +
           " dst=" + dotted(address_at(ip + 16)));
}

// ---- What the kernel drops before a module sees it

// Why a datagram from outside is dropped on arrival, or null.  Fragments
// are not reassembled here, so none is let in: a later fragment would pass
// every filter unproxied.
const char* refused_on_arrival(const uint8_t* ip, size_t len) {
  const size_t header = static_cast<size_t>(ip[0] & 15) * 4;
  if (header < 20 || header > len) return "header";
  if (sum_fold(sum_words(ip, header)) != 0) return "checksum";
  const uint32_t source = ntohl(address_at(ip + 12));
  const uint8_t first = static_cast<uint8_t>(source >> 24);
  if (first == 0 || first == 127 || (source >> 28) == 14 || source == INADDR_BROADCAST ||
      wire_of_address(address_at(ip + 12)) >= 0)
    return "source";
  if ((ip[6] & 0x3f) != 0 || ip[7] != 0) return "fragment";  // more fragments, or an offset
  return nullptr;
}

// Whether a destination is the firewall's own (an address, a broadcast, a
// multicast group), which its kernel takes without routing.
bool for_the_firewall(const wire& w, uint32_t destination) {
  return wire_of_address(destination) >= 0 || destination == INADDR_BROADCAST ||
         destination == (w.address | ~w.mask) || (ntohl(destination) >> 28) == 14;
}

void drop(const wire& w, const std::string& counter, const uint8_t* ip) {
  sim().counters[counter]++;
  if (sim().recording)
    record("drop why=" + counter + " dev=" + w.outer_name + " protocol=" + std::to_string(ip[9]) +
           " src=" + dotted(address_at(ip + 12)) + " dst=" + dotted(address_at(ip + 16)));
}

// ---- FastPath

void end_session(size_t i, const char* why) {
  const fastpath_session& s = sim().sessions[i];
  record("session-end key=" + hex(s.key.bytes, 8) + " why=" + why);
  sim().counters["fastpath_sessions_ended"]++;
  sim().sessions.erase(sim().sessions.begin() + static_cast<std::ptrdiff_t>(i));
}

// The sequence number after a segment: its payload, SYN and FIN count.
void note_next(fastpath_session& s, const uint8_t* ip, size_t len, bool from_client) {
  const uint8_t* tcp = ip + 20;
  const size_t header = static_cast<size_t>(tcp[12] >> 4) * 4;
  const size_t total = std::min<size_t>(len, ntohs(port_at(ip + 2)));
  const uint32_t payload = total > 20 + header ? static_cast<uint32_t>(total - 20 - header) : 0;
  uint32_t seq;
  memcpy(&seq, tcp + 4, 4);
  const uint32_t next = ntohl(seq) + payload + ((tcp[13] & 0x02) ? 1 : 0) + ((tcp[13] & 0x01) ? 1 : 0);
  (from_client ? s.client_next : s.server_next) = next;
  (from_client ? s.client_seen : s.server_seen) = true;
}

// A reset from one end of a session's view to the other: 40 bytes, RST
// with the sequence number the receiver expects.
void send_reset(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq) {
  uint8_t ip[40] = {};
  ip[0] = 0x45;
  ip[3] = 40;
  ip[8] = 64;
  ip[9] = IPPROTO_TCP;
  memcpy(ip + 12, &src, 4);
  memcpy(ip + 16, &dst, 4);
  memcpy(ip + 20, &sport, 2);
  memcpy(ip + 22, &dport, 2);
  const uint32_t s = htonl(seq);
  memcpy(ip + 24, &s, 4);
  ip[32] = 5 << 4;
  ip[33] = 0x04;
  fix_checksums(ip, sizeof ip);
  const char* how;
  if (route_out(ip, sizeof ip, &how)) sim().counters["fastpath_resets"]++;
}

// A removed session's two ends: the client hears from the address it
// called, the server from the firewall's side of the session.
void reset_session(const fastpath_session& s) {
  if (s.server_seen) send_reset(s.requested, s.requested_port, s.client, s.client_port, s.server_next);
  if (s.client_seen) send_reset(s.local, s.local_port, s.server, s.server_port, s.client_next);
}

// Rewrites a TCP segment of a session in place and sends it; notes FIN and
// RST.  from_client: the client's view is rewritten into the server's.
void translate(size_t index, uint8_t* ip, size_t len, bool from_client) {
  fastpath_session& s = sim().sessions[index];
  note_next(s, ip, len, from_client);
  uint8_t* tcp = ip + 20;
  if (from_client) {
    memcpy(ip + 12, &s.local, 4);
    memcpy(ip + 16, &s.server, 4);
    memcpy(tcp, &s.local_port, 2);
    memcpy(tcp + 2, &s.server_port, 2);
  } else {
    memcpy(ip + 12, &s.requested, 4);
    memcpy(ip + 16, &s.client, 4);
    memcpy(tcp, &s.requested_port, 2);
    memcpy(tcp + 2, &s.client_port, 2);
  }
  fix_checksums(ip, len);
  const uint8_t flags = tcp[13];
  s.last_ms = now_ms();
  if (flags & 0x01) (from_client ? s.client_fin : s.server_fin) = true;
  if (s.client_fin && s.server_fin && !s.closed_ms) s.closed_ms = s.last_ms;
  const char* how;
  if (route_out(ip, len, &how))
    sim().counters["fastpath_translated"]++;
  else
    sim().counters["unroutable"]++;
  if (flags & 0x04) end_session(index, "rst");
}

// A segment read from an outer device that belongs to a session: translated
// and sent, true.
bool fastpath_outer(uint8_t* ip, size_t len) {
  if (sim().sessions.empty() || ip[9] != IPPROTO_TCP || (ip[0] & 15) != 5 || len < 40) return false;
  const uint32_t src = address_at(ip + 12), dst = address_at(ip + 16);
  const uint16_t sp = port_at(ip + 20), dp = port_at(ip + 22);
  for (size_t i = 0; i < sim().sessions.size(); i++) {
    const fastpath_session& s = sim().sessions[i];
    if (src == s.client && sp == s.client_port && dst == s.requested && dp == s.requested_port) {
      translate(i, ip, len, true);
      return true;
    }
    if (src == s.server && sp == s.server_port && dst == s.local && dp == s.local_port) {
      translate(i, ip, len, false);
      return true;
    }
  }
  return false;
}

// The newest rule for a client's connection.
const fastpath_entry* rule_for(uint32_t client, uint16_t client_port, uint32_t requested, uint16_t port) {
  const auto& rules = sim().rules;
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    const fastpath_rule& r = it->rule;
    if (r.client == client && r.requested == requested && r.requested_port == port &&
        (r.client_port == 0 || r.client_port == client_port))
      return &*it;
  }
  return nullptr;
}

// A segment a proxy handed back for translation (header bit 9).
void fastpath_from_proxy(connection& conn, const uint8_t* ip, size_t len) {
  const std::string who = "raw=" + std::to_string(conn.id);
  if (ip[9] != IPPROTO_TCP || len < 40) {
    add_fault(who + " fastpath not-tcp protocol=" + std::to_string(ip[9]));
    return;
  }
  const uint32_t src = address_at(ip + 12), dst = address_at(ip + 16);
  const uint16_t sp = port_at(ip + 20), dp = port_at(ip + 22);
  size_t index = sim().sessions.size();
  for (size_t i = 0; i < sim().sessions.size(); i++) {
    const fastpath_session& s = sim().sessions[i];
    if (s.client == src && s.client_port == sp && s.requested == dst && s.requested_port == dp) index = i;
  }
  if (index == sim().sessions.size()) {
    const fastpath_entry* e = rule_for(src, sp, dst, dp);
    if (!e) {
      add_fault(who + " fastpath-rule none for " + endpoint(src, sp) + " to " + endpoint(dst, dp));
      return;
    }
    fastpath_session s{};
    s.client = src;
    s.client_port = sp;
    s.requested = dst;
    s.requested_port = dp;
    s.local = e->rule.local;
    s.local_port = e->rule.local_port ? e->rule.local_port : sp;
    s.server = e->rule.server;
    s.server_port = e->rule.server_port;
    s.key = e->key;
    s.last_ms = now_ms();
    sim().sessions.push_back(s);
    sim().counters["fastpath_sessions"]++;
    record("session key=" + hex(s.key.bytes, 8) + " client=" + endpoint(src, sp) +
           " requested=" + endpoint(dst, dp) + " local=" + endpoint(s.local, s.local_port) +
           " server=" + endpoint(s.server, s.server_port));
  }
  static uint8_t scratch[65536];
  memcpy(scratch, ip, len);
  translate(index, scratch, len, true);
}

// ---- probes read from an inner device

// A route probe the firewall sent out of an inner device: answered into the
// same device from the probed address.  true when it was one.
bool probe_inner(wire& w, const uint8_t* ip, size_t len) {
  if (ip[9] != IPPROTO_UDP || (ip[0] & 15) != 5 || len != 28 + ZPROBE_SIZE) return false;
  if (ntohs(port_at(ip + 22)) != sim().probe_port) return false;
  const uint32_t prober = address_at(ip + 12), probed = address_at(ip + 16);
  const uint16_t prober_port = port_at(ip + 20);
  for (const probe_reply& r : probe_answers(probed, endpoint(prober, prober_port), ip + 28, ZPROBE_SIZE)) {
    uint8_t out[28 + 2 * ZPROBE_SIZE] = {};
    const size_t n = std::min(r.bytes.size(), sizeof out - 28);
    const size_t total = 28 + n;
    out[0] = 0x45;
    out[2] = static_cast<uint8_t>(total >> 8);
    out[3] = static_cast<uint8_t>(total);
    out[8] = 64;
    out[9] = IPPROTO_UDP;
    memcpy(out + 12, &probed, 4);
    memcpy(out + 16, &prober, 4);
    memcpy(out + 20, ip + 22, 2);
    memcpy(out + 22, &prober_port, 2);
    out[24] = static_cast<uint8_t>((8 + n) >> 8);
    out[25] = static_cast<uint8_t>(8 + n);
    out[26] = 1;  // any non-zero value: recomputed
    memcpy(out + 28, r.bytes.data(), n);
    fix_checksums(out, total);
    put(w, false, out, total);
  }
  return true;
}

}  // namespace

uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool wires_open(const std::string& capture_dir) {
  if (!capture_dir.empty() && !(capture_handle = pcap_open_dead(DLT_RAW, 65535))) return false;
  for (wire& w : sim().wires) {
    w.outer_fd = tun_open(w.outer_name);
    w.inner_fd = tun_open(w.inner_name);
    if (w.outer_fd < 0 || w.inner_fd < 0) return false;
    if (!capture_handle) continue;
    w.outer_capture = pcap_dump_open(capture_handle, (capture_dir + "/" + w.outer_name + ".pcap").c_str());
    w.inner_capture = pcap_dump_open(capture_handle, (capture_dir + "/" + w.inner_name + ".pcap").c_str());
    if (!w.outer_capture || !w.inner_capture) {
      fprintf(stderr, "kmodsim: capture: %s\n", pcap_geterr(capture_handle));
      return false;
    }
  }
  return true;
}

void wires_close() {
  for (wire& w : sim().wires) {
    for (int* fd : {&w.outer_fd, &w.inner_fd})
      if (*fd >= 0) close(*fd), *fd = -1;
    for (pcap_dumper_t** d : {&w.outer_capture, &w.inner_capture})
      if (*d) pcap_dump_close(*d), *d = nullptr;
  }
  if (capture_handle) pcap_close(capture_handle), capture_handle = nullptr;
}

void wire_from_outer(size_t index, uint8_t* pkt, size_t len, std::vector<connection>& conns) {
  wire& w = sim().wires[index];
  w.outer_in++;
  capture(w, true, pkt, len);
  if (len < 20 || (pkt[0] >> 4) != 4) {
    sim().counters["not_ipv4"]++;
    return;
  }
  if (const char* why = refused_on_arrival(pkt, len)) {
    drop(w, std::string("dropped_") + why, pkt);
    return;
  }
  if (fastpath_outer(pkt, len)) return;
  for (connection& c : conns) {
    if (c.kind != conn_kind::rawpacket) continue;
    for (const auto& [selector, program] : c.runnable) {
      if (bpf_filter(program.data(), pkt, static_cast<u_int>(len), static_cast<u_int>(len)) == 0) continue;
      divert(c, w, pkt, len);
      return;
    }
  }
  // No proxy took it: the firewall passes nothing on unproxied.
  if (!sim().routing && !for_the_firewall(w, address_at(pkt + 16))) {
    drop(w, "not_proxied", pkt);
    return;
  }
  put(w, false, pkt, len);
}

void wire_from_inner(size_t index, uint8_t* pkt, size_t len) {
  wire& w = sim().wires[index];
  w.inner_in++;
  capture(w, false, pkt, len);
  if (len < 20 || (pkt[0] >> 4) != 4) {
    sim().counters["not_ipv4"]++;
    return;
  }
  if (probe_inner(w, pkt, len)) return;
  put(w, true, pkt, len);
}

void wire_from_proxy(connection& conn, const uint8_t* rec, size_t len) {
  sim().counters["written"]++;
  const std::string who = "raw=" + std::to_string(conn.id);
  const remembered* source = nullptr;
  const std::vector<std::string> faults = record_faults(rec, len, conn.id, &source);
  if (!faults.empty()) {
    for (const std::string& f : faults) add_fault(who + " " + f + " size=" + std::to_string(len));
    return;
  }
  record_head head;
  memcpy(&head, rec, sizeof head);
  const uint8_t* ip = rec + sizeof head;
  const size_t dlen = len - sizeof head;
  if (head.flags & HEAD_TRANSLATE) {
    fastpath_from_proxy(conn, ip, dlen);
    return;
  }
  if (source && source->bytes.size() == dlen && memcmp(source->bytes.data(), ip, dlen) == 0) {
    // Given back unchanged: the firewall's kernel takes it as if never diverted.
    put(sim().wires[static_cast<size_t>(wire_of_address(head.arrival))], false, ip, dlen);
    sim().counters["given_back"]++;
    record("give-back " + who + " size=" + std::to_string(dlen));
    return;
  }
  const char* how = "";
  if (!route_out(ip, dlen, &how)) {
    add_fault(who + " route destination=" + dotted(address_at(ip + 16)) + " size=" + std::to_string(len));
    return;
  }
  sim().counters["sent"]++;
  if (sim().recording)
    record("send " + who + " via=" + how + " size=" + std::to_string(dlen) +
           " protocol=" + std::to_string(ip[9]) + " src=" + dotted(address_at(ip + 12)) +
           " dst=" + dotted(address_at(ip + 16)));
}

int wire_tick(std::vector<connection>& conns) {
  const uint64_t now = now_ms();
  auto& sessions = sim().sessions;
  for (size_t i = sessions.size(); i-- > 0;) {
    if (sessions[i].closed_ms && now - sessions[i].closed_ms >= kLingerMs)
      end_session(i, "fin");
    else if (now - sessions[i].last_ms >= kIdleMs)
      end_session(i, "idle");
  }
  for (wire& w : sim().wires)
    for (pcap_dumper_t* d : {w.outer_capture, w.inner_capture})
      if (d) pcap_dump_flush(d);
  if (sim().short_pending <= 0 && !sim().short_unread) return 1000;
  // One short record at a time, to the newest raw-packet connection, once
  // the one before has been read and the proxy has had time to act on it
  // (a proxy that closes and reopens after a failed read must not be handed
  // the next record on the connection it is closing): each is then one
  // failed read of the proxy, also across its reopens.
  constexpr uint64_t kSettleMs = 300;
  if (sim().short_unread) {
    connection* held = nullptr;
    for (connection& c : conns)
      if (c.id == sim().short_unread) held = &c;
    int queued = 0;
    if (held && ioctl(held->fd, SIOCOUTQ, &queued) == 0 && queued > 0) return 10;
    sim().short_unread = 0;
    sim().short_settle_ms = now + kSettleMs;
  }
  if (sim().short_pending <= 0) return 1000;
  if (now < sim().short_settle_ms) return 10;
  connection* target = nullptr;
  for (connection& c : conns)
    if (c.kind == conn_kind::rawpacket && (!target || c.id > target->id)) target = &c;
  int queued = 0;
  if (!target || ioctl(target->fd, SIOCOUTQ, &queued) != 0 || queued > 0) return 10;
  const std::vector<uint8_t> rec(sim().short_size, 0);
  if (send(target->fd, rec.data(), rec.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return 10;
  sim().short_pending--;
  sim().short_unread = target->id;
  sim().counters["short_injected"]++;
  record("short raw=" + std::to_string(target->id) + " size=" + std::to_string(rec.size()));
  return 10;
}

bool wire_kill_session(const kmod_session_key& key) {
  for (size_t i = 0; i < sim().sessions.size(); i++) {
    if (memcmp(sim().sessions[i].key.bytes, key.bytes, 8) != 0) continue;
    reset_session(sim().sessions[i]);
    end_session(i, "kill");
    return true;
  }
  return false;
}

void wire_set_filter(connection& conn, int selector, const std::vector<bpf_insn>& insns) {
  conn.filters[selector] = insns;
  // The module starts a program with A holding the link protocol (IP).
  std::vector<bpf_insn> run;
  run.reserve(insns.size() + 1);
  run.push_back({BPF_LD | BPF_IMM, 0, 0, 0x0800});
  run.insert(run.end(), insns.begin(), insns.end());
  conn.runnable[selector] = run;
}

bool wire_route(uint32_t destination, route* out) {
  const int k = wire_of_subnet(destination);
  if (k < 0) return false;
  const wire& w = sim().wires[static_cast<size_t>(k)];
  route r;
  r.net = w.address & w.mask;
  r.mask = w.mask;
  r.interface_address = w.address;
  r.own_source = w.address;
  if (encrypted_source(destination)) r.tunnel.flags = r.own_tunnel.flags = 0x06;
  *out = r;
  return true;
}

std::string wire_listing() {
  std::string out;
  for (const wire& w : sim().wires) {
    int len = 0;
    for (uint32_t m = ntohl(w.mask); m & 0x80000000u; m <<= 1) len++;
    out += "outer=" + w.outer_name + " inner=" + w.inner_name + " address=" + dotted(w.address) + "/" +
           std::to_string(len) + " outer_in=" + std::to_string(w.outer_in) +
           " outer_out=" + std::to_string(w.outer_out) + " inner_in=" + std::to_string(w.inner_in) +
           " inner_out=" + std::to_string(w.inner_out) + "\n";
  }
  return out;
}

std::string session_listing() {
  std::string out;
  const uint64_t now = now_ms();
  for (const fastpath_session& s : sim().sessions)
    out += "key=" + hex(s.key.bytes, 8) + " client=" + endpoint(s.client, s.client_port) +
           " requested=" + endpoint(s.requested, s.requested_port) +
           " local=" + endpoint(s.local, s.local_port) + " server=" + endpoint(s.server, s.server_port) +
           " state=" + (s.closed_ms ? "closing" : "open") + " idle_ms=" + std::to_string(now - s.last_ms) +
           "\n";
  return out;
}

}  // namespace kmodsim
