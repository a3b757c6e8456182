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
#pragma once

#include <netinet/in.h>
#include <sys/un.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "policy/kmod.h"
#include "runtime/capfilter.h"

namespace kmodsim {

enum class conn_kind { control, rawpacket, admin };

struct connection {
  int fd = -1;
  conn_kind kind = conn_kind::control;
  int id = 0;
  sockaddr_un peer{};  // the client's socket name (raw-packet data sockets are autobound)
  socklen_t peer_len = 0;
  int attached_to = 0;  // control connections: id of the raw-packet connection they carry ioctls for
  std::map<int, std::vector<bpf_insn>> filters;  // raw-packet connections: program per selector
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

}  // namespace kmodsim
