// The record of a proxy program's hooks and settings.  The engine fills it
// at start-up from the program's record (dgram/engine.h) and the
// configuration, and keeps one process-wide copy (dgram_options, in
// dgram/state.h), written once before any other thread starts and read by
// every engine module afterwards.
#pragma once

#include <cstdint>
#include <ctime>

#include "policy/rule_cache.h"

struct dgram_packet;
struct vconn;

// Room for the protocol identification string a program makes.
constexpr int DGRAM_PROTOCOL_ID_SIZE = 32;
// Room for the dotted address find_destination writes.
constexpr int DGRAM_ADDR_TEXT_SIZE = 32;

// Writes the protocol identification string into buf (DGRAM_PROTOCOL_ID_SIZE
// bytes) for the client's requested destination port (network order) and the
// listener's service name.  0, or non-zero when it did not fit.
using make_protocol_id_fn = int (*)(char* buf, const uint16_t* port, const char* service);
// The program (re)installs its listeners; the argument is 0.
using on_reconfigure_fn = void (*)(int unused);
// Every timer tick: the current time and that of the previous tick.
using on_timer_fn = void (*)(time_t now, time_t previous);
// Before a datagram of the connection is written (connection locked; the
// hook may replace the packet): DGRAM_FORWARD_* below.
using on_forward_fn = int (*)(vconn* vc, dgram_packet** packet);
// For a datagram addressed to this system that the driver lets the program
// place: writes a dotted address (DGRAM_ADDR_TEXT_SIZE bytes) and a port in
// network order.  0 use them, 1 give the datagram back unchanged, -1 none.
using find_destination_fn = int (*)(dgram_packet* packet, char* addr_text, int* port);
// Once per word of the matching rule's limits.
using on_rule_keyword_fn = void (*)(vconn* vc, const char* word);
// After the rule check, before the limit words are read.
using on_authorized_fn = void (*)(vconn* vc);

// Results of on_forward.
enum dgram_forward_result : int {
  DGRAM_FORWARD_DROP = 0,
  DGRAM_FORWARD_WRITE = 1,
  DGRAM_FORWARD_WRITE_CLOSE = 2,
  DGRAM_FORWARD_DROP_CLOSE = 3,
};

// Deny actions.
enum dgram_deny_action : int {
  DGRAM_DENY_JUST_DROP = 0,
  DGRAM_DENY_RESET_CONNECTION = 1,
  DGRAM_DENY_PORT_UNREACHABLE = 2,
  DGRAM_DENY_HOST_UNREACHABLE = 3,
};

// The program's seven hooks, in the order the engine's record lists them.
struct proxy_hooks {
  make_protocol_id_fn make_protocol_id;  // mandatory
  on_reconfigure_fn on_reconfigure;      // mandatory
  on_timer_fn on_timer;
  on_forward_fn on_forward;
  find_destination_fn find_destination;
  on_rule_keyword_fn on_rule_keyword;
  on_authorized_fn on_authorized;
};

struct proxy_options {
  proxy_hooks hooks;
  uint16_t low_unnumbered_port;   // network order
  uint16_t high_unnumbered_port;  // network order; not below the low one
  int fixed_server_port;          // host value; 0 none
  int enable_checksum;
  int allow_broadcasts;
  int log_broadcasts;
  int allow_multicasts;  // no key sets it
  int log_multicasts;
  int class_broadcasts_are_broadcasts;
  int troubleshoot;  // padlock order checks and full checksum cross-checks
  int reauthorize_on_reconfigure;
  int deny_action;           // dgram_deny_action
  int server_dispatch_mode;  // 1: wait for the server's first answer through an SDN
  tr_rule_cache rule_cache;
  int rule_cache_enabled;
  int flush_interval;  // seconds
  int last_flush;      // seconds
  int* pass_ports;     // UDP destination ports handed back unchanged
  int pass_ports_count;
};

// ---------------------------------------------------------------------------
// Filling and installing the record

// Clears the record and fills the settings (enable_checksum to the
// pass-ports list) from the configuration keys under the prefix (null: the
// program prefix); selects the process's checksum routine and sets up the
// rule cache when it is on.  Result 0.
int dgram_read_options(proxy_options* options, const char* prefix);

// Installs the record as the engine's copy: 0, or -1 after a 401 message
// when a mandatory hook is missing or the unnumbered range is reversed.
int ProxyOptions(const proxy_options* options);

// (Re)reads the pass-ports list from the key (a full key name; default
// "53, 500, 123"): decimal ports separated by blanks, tabs or commas.  The
// new list replaces the old one, which is freed; in the engine's own copy
// the replacement is made under the dispatch padlock, so that dispatch
// never reads a list being freed.
void pass_ports_load(proxy_options* options, const char* key);

// 1 when the port (host order) is on the pass-ports list.  Asked by
// dispatch for datagrams, below the reload that replaces the list under
// the dispatch padlock: inline.
inline int pass_ports_match(const proxy_options* o, int port) {
  for (int i = 0; i < o->pass_ports_count; i++)
    if (o->pass_ports[i] == port) return 1;
  return 0;
}

// When the rule cache is on and its flush interval has passed since the
// last flush: empties it (limit slots too) and notes now as the last flush.
void rule_cache_flush_check(time_t now);
