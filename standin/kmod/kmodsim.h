// kmodsim: a stand-in for the firewall's kernel module, for tests.
//
// It serves, in one directory, the module's "control" and "rawpacket" files
// as Unix SOCK_SEQPACKET sockets (the programs connect to them instead of
// opening them; policy/kmod_wire.h has the messages), and an "admin" socket
// of its own through which a test scripts it and reads what it received.
// With -r it also answers route probes on the "velmar-rtglookup" port from a
// route table the test gives it.
//
// Every control request is checked against its request code (known code,
// record size, appended data), recorded, and answered from the stand-in's
// state: diverted connections for getrealdest, stored transparency records,
// received ports, FastPath rules with their session keys, statistics
// records, filter programs per raw-packet connection.  A test can make the
// next requests of a code fail with an errno of its choice.
//
// With wires (-w) it is also the module's packet path.  Each wire is a pair
// of TUN devices it holds: an outer one, moved by the lab into a client or
// server namespace, and an inner one that stays in the firewall's namespace
// with the firewall's address.  What the outer device sends is first
// checked as the kernel checks it before a module sees it (a bad IP header
// checksum, a loopback, multicast, zero or firewall source from outside, a
// fragment: dropped); then it is translated when a FastPath session owns
// it, diverted to the first raw-packet connection whose filters select it,
// else handed to the firewall's kernel through the inner device when it is
// for the firewall itself (or when routing is on, -R), and dropped
// otherwise; what the firewall's kernel sends out of an inner device goes
// out of the outer one (route probes are answered instead).
// Every record a proxy writes is checked by this program's own code before
// it is sent; faults are counted and listed on the admin socket.
#pragma once

#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "policy/kmod.h"
#include "policy/zprobe.h"
#include "runtime/packet/capfilter.h"

namespace kmodsim {

enum class conn_kind { control, rawpacket, admin };

struct connection {
  int fd = -1;
  conn_kind kind = conn_kind::control;
  int id = 0;
  sockaddr_un peer{};  // the client's socket name (raw-packet data sockets are autobound)
  socklen_t peer_len = 0;
  int attached_to = 0;  // control connections: id of the raw-packet connection they carry ioctls for
  std::map<int, std::vector<bpf_insn>> filters;  // raw-packet connections: program per selector, as installed
  std::map<int, std::vector<bpf_insn>> runnable;  // the same behind the A = 0x0800 prologue
};

// The head of every raw-packet record, as this program reads and writes it.
struct record_head {
  uint32_t arrival;  // firewall address of the arrival wire, network order
  uint16_t flags;    // HEAD_* bits
  uint8_t type[2];   // 0x08 0x00 on read; a proxy writes 0
  tunnel_words tunnel_a;
  tunnel_words tunnel_b;
  uint8_t carried;
  uint8_t zero[3];  // 0xA5 on read; a proxy writes 0
};
static_assert(sizeof(record_head) == 44);
static_assert(offsetof(record_head, flags) == 4);
static_assert(offsetof(record_head, type) == 6);
static_assert(offsetof(record_head, tunnel_a) == 8);
static_assert(offsetof(record_head, tunnel_b) == 24);
static_assert(offsetof(record_head, carried) == 40);
static_assert(offsetof(record_head, zero) == 41);

constexpr uint16_t HEAD_TO_FIREWALL = 1 << 0;
constexpr uint16_t HEAD_TRANSPARENT = 1 << 1;
constexpr uint16_t HEAD_FIND_DESTINATION = 1 << 2;
constexpr uint16_t HEAD_BROADCAST = 1 << 5;
constexpr uint16_t HEAD_MULTICAST = 1 << 6;
constexpr uint16_t HEAD_TRANSLATE = 1 << 9;
constexpr uint16_t HEAD_GIVE_BACK = 1 << 10;

// Smallest record a proxy may write: the head and an option-less IP header.
constexpr size_t RECORD_MIN = sizeof(record_head) + 20;

// One wire: the outer and inner TUN devices and the firewall's address on
// the inner one.
struct wire {
  std::string outer_name;
  std::string inner_name;
  int outer_fd = -1;
  int inner_fd = -1;
  uint32_t address = 0;  // network order
  uint32_t mask = 0;     // network order
  pcap_dumper_t* outer_capture = nullptr;
  pcap_dumper_t* inner_capture = nullptr;
  long captured = 0;
  long outer_in = 0, outer_out = 0, inner_in = 0, inner_out = 0;  // datagrams read and written
};

// A datagram handed to a proxy, kept a few seconds for the checks of what
// the proxy writes back and for give-backs.
struct remembered {
  uint64_t when_ms = 0;
  int raw_id = 0;
  uint8_t carried = 0;
  bool udp_unchecked = false;  // arrived with UDP checksum 0
  std::vector<uint8_t> bytes;  // the IP datagram
};

// A connection a FastPath rule took over: the client's view (C:cp to D:DP)
// and the server's (L:lp to S:SP).  Addresses and ports network order.
struct fastpath_session {
  uint32_t client;
  uint16_t client_port;
  uint32_t requested;
  uint16_t requested_port;
  uint32_t local;
  uint16_t local_port;
  uint32_t server;
  uint16_t server_port;
  kmod_session_key key;
  uint64_t last_ms;
  uint64_t closed_ms;  // both FINs seen: ends a little later, once the last ACK passed
  bool client_fin;
  bool server_fin;
  // The sequence number each side sends next (host order), for the resets
  // that end a removed session; valid once that side has sent.
  uint32_t client_next;
  uint32_t server_next;
  bool client_seen;
  bool server_seen;
};

// Header bits the test may pin: -1 follows bit 0 (addressed to the firewall).
struct header_policy {
  int find_destination = -1;
  int give_back = -1;
};

// One prefix whose sources arrive "encrypted".
struct prefix {
  uint32_t net;
  uint32_t mask;
};

struct scripted_failure {
  uint32_t code;
  int error;
  int remaining;  // -1: every request
};

// One route the probe responder answers with.
struct route {
  uint32_t net = 0;  // network order
  uint32_t mask = 0;
  bool has_required = false;  // matches only probes with this required source
  uint32_t required = 0;
  uint32_t interface_address = 0;
  bool has_source = false;  // else the required source, or the own source
  uint32_t source = 0;
  uint32_t own_source = 0;
  tunnel_words tunnel{};
  tunnel_words own_tunnel{};
};

enum class probe_mode { normal, silent, wrong_seq, wrong_size };

// A connection the module diverted, for getrealdest.
struct diverted {
  uint32_t client;
  uint16_t client_port;  // network order
  uint16_t local_port;   // network order
  uint32_t real;
  uint16_t real_port;
  tunnel_words client_tunnel;
  tunnel_words far_tunnel;
};

struct fastpath_entry {
  fastpath_rule rule;
  kmod_session_key key;
};

struct state {
  bool recording = true;  // events are kept (counters always count)
  std::vector<std::string> events;
  std::map<std::string, long> counters;
  std::vector<scripted_failure> failures;
  std::vector<route> routes;
  probe_mode mode = probe_mode::normal;
  size_t wrong_size = 0;
  std::vector<diverted> diversions;
  std::vector<kmod_transparency> transparency;
  std::map<std::pair<int, int>, int> ports;  // (protocol, port) -> mode
  std::vector<fastpath_entry> rules;
  std::vector<kmod_session_key> keys;
  std::map<std::string, std::vector<uint8_t>> stats;  // name -> record and data
  uint64_t next_key = 1;

  // The packet path.
  std::vector<wire> wires;
  std::vector<remembered> recent;  // ring of datagrams handed to proxies
  size_t recent_next = 0;
  uint8_t next_carried = 1;
  header_policy policy;
  std::vector<prefix> encrypted;
  std::vector<fastpath_session> sessions;
  std::vector<std::string> faults;  // the latest, oldest first (bounded; the counter counts all)
  int short_pending = 0;            // records under 44 bytes still to hand out
  size_t short_size = 20;
  int short_unread = 0;          // connection id holding a short record not yet read
  uint64_t short_settle_ms = 0;  // no next short record before this time
  uint16_t probe_port = ZPROBE_DEFAULT_PORT;
  // What no proxy takes and is not for the firewall itself goes on to the
  // firewall's kernel (to be routed) only with this set; else it is
  // dropped, as the firewall drops it.
  bool routing = false;
};

state& sim();

void record(const std::string& event);
std::string hex(const void* data, size_t len);
std::string dotted(uint32_t address);
bool parse_address(const std::string& text, uint32_t* address);
bool parse_tunnel(const std::string& text, tunnel_words* out);

// A control-connection message: the reply message to send.
std::vector<uint8_t> control_request(connection& conn, const uint8_t* msg, size_t len,
                                     std::vector<connection>& all);

// One admin command: the reply text.  quit is set by "quit".
std::string admin_command(const std::string& command, const std::vector<connection>& conns, bool* quit);

// The route responder's socket: bound to the port on every address, with
// the destination of each datagram reported.  -1 on failure.
int probe_open(uint16_t port);
// Reads and answers every waiting probe.
void probe_pump(int fd);
// Answers one probe of len bytes to destination: up to two answer messages
// (a wrong-sequence answer comes first) into out, counted and recorded.
// from names the prober in the event.
struct probe_reply {
  std::vector<uint8_t> bytes;
};
std::vector<probe_reply> probe_answers(uint32_t destination, const std::string& from, const uint8_t* data,
                                       size_t len);

// ---- The packet path (wire.cc, packet.cc).

uint64_t now_ms();

// Own Internet checksum: the 32-bit one's-complement sum of the bytes as
// 16-bit words in memory order (odd byte padded), and its folded complement.
uint32_t sum_words(const void* data, size_t len, uint32_t sum = 0);
uint16_t sum_fold(uint32_t sum);
// The pseudo-header sum of an IP datagram's transport part.
uint32_t pseudo_sum(const uint8_t* ip, uint8_t protocol, size_t transport_len);
// Recomputes the IP header checksum and the TCP, UDP or ICMP checksum of a
// datagram whose lengths were checked (a UDP checksum of 0 stays 0).
void fix_checksums(uint8_t* ip, size_t len);

// The faults of a record a proxy wrote, each "kind detail"; none when it
// may be sent.  raw_id: the writing connection; the source datagram found
// through the carried byte goes to *source (may be null).
std::vector<std::string> record_faults(const uint8_t* rec, size_t len, int raw_id, const remembered** source);

// Creates the wires' TUN devices (and pcap files in capture_dir, when not
// empty).  false with a message on standard error.
bool wires_open(const std::string& capture_dir);
void wires_close();
// What an outer or inner device sent; diversion goes to conns.
void wire_from_outer(size_t index, uint8_t* pkt, size_t len, std::vector<connection>& conns);
void wire_from_inner(size_t index, uint8_t* pkt, size_t len);
// A record written by a raw-packet connection.
void wire_from_proxy(connection& conn, const uint8_t* rec, size_t len);
// Ends idle sessions, forgets old datagrams, hands out injected short
// records.  Returns the longest wait, in ms, until it needs to run again.
int wire_tick(std::vector<connection>& conns);
// FastPath kill of a session key: false when no session has it.  A
// removed session is reset on both sides (each end gets a reset with the
// sequence number it expects next, so that its connection ends at once); a
// session that expires idle is forgotten, and what its ends send later is
// dropped as any unproxied segment is.
bool wire_kill_session(const kmod_session_key& key);
// Installs a filter program on a raw-packet connection (and its runnable
// copy).
void wire_set_filter(connection& conn, int selector, const std::vector<bpf_insn>& insns);
// The route of a destination inside a wire's subnet, for probes that the
// route table does not answer: false when no wire holds it.
bool wire_route(uint32_t destination, route* out);
// Admin listings.
std::string wire_listing();
std::string session_listing();

}  // namespace kmodsim
