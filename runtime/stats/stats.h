// Connection statistics records: one STATS_INFO per conversation of a
// proxy, filled while the conversation is authorized and carried, read by
// the statistics daemon while it lives in a shared statistics area, and
// written to the log as one "121 Statistics: " line when it ends (and as
// interval lines while a long conversation runs).  Also the tunnel-name
// table of tunname.cf by which tunnels are named in logs.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "runtime/packet/tunname.h"

// The record as the statistics daemon reads it from a shared block: 792
// bytes, little-endian, addresses and ports in network order.  The slots
// that held 4-byte string pointers in the daemon's layout stay 0 here: the
// strings travel in the block's string area (their offsets at 760) and,
// inside the process, beside the record (stats_set_string).
struct STATS_INFO {
  int32_t start_sec;
  int32_t start_usec;
  uint32_t user_ptr;      // always 0
  uint32_t protocol_ptr;  // always 0
  sockaddr_in client;     // where the client sent from
  sockaddr_in dest;       // where the proxy sends
  sockaddr_in req_dest;   // where the client sent to
  sockaddr_in nat_src;    // the firewall's address towards the server
  char src_ifname[20];    // NUL-terminated, at most 19 characters
  char dst_ifname[20];
  uint64_t sent1;  // bytes sent, the proxy's counter
  uint64_t rcvd1;  // bytes received, the proxy's counter
  uint64_t rcvd2;  // bytes received, the daemon's counter
  uint64_t sent2;  // bytes sent, the daemon's counter
  uint32_t op_ptr, arg_ptr, result_ptr, state_ptr, message_ptr, auth_ptr;  // always 0
  int32_t rule_id;
  uint8_t flags;  // STATS_F_*
  uint8_t reserved1[3];
  uint32_t stats_id;
  uint32_t related_id;
  uint32_t src_tunnel[4];  // tunnel handle (kind and index, id, address) and its flags word
  uint32_t dst_tunnel[4];
  uint32_t conn_id;
  char src_name[256];
  char dst_name[256];
  uint32_t extra_ptr;  // always 0
  // The rest exists only in a shared block.
  uint8_t collected;  // set by the statistics daemon once it has taken the ended record
  uint8_t reserved2[7];
  int32_t end_sec;
  int32_t end_usec;
  uint32_t str_offset[8];  // by stats_string, from the record's start; 0 = not published
};

static_assert(sizeof(sockaddr_in) == 16);
static_assert(sizeof(STATS_INFO) == 792);
static_assert(offsetof(STATS_INFO, user_ptr) == 8);
static_assert(offsetof(STATS_INFO, protocol_ptr) == 12);
static_assert(offsetof(STATS_INFO, client) == 16);
static_assert(offsetof(STATS_INFO, dest) == 32);
static_assert(offsetof(STATS_INFO, req_dest) == 48);
static_assert(offsetof(STATS_INFO, nat_src) == 64);
static_assert(offsetof(STATS_INFO, src_ifname) == 80);
static_assert(offsetof(STATS_INFO, dst_ifname) == 100);
static_assert(offsetof(STATS_INFO, sent1) == 120);
static_assert(offsetof(STATS_INFO, rcvd1) == 128);
static_assert(offsetof(STATS_INFO, rcvd2) == 136);
static_assert(offsetof(STATS_INFO, sent2) == 144);
static_assert(offsetof(STATS_INFO, op_ptr) == 152);
static_assert(offsetof(STATS_INFO, auth_ptr) == 172);
static_assert(offsetof(STATS_INFO, rule_id) == 176);
static_assert(offsetof(STATS_INFO, flags) == 180);
static_assert(offsetof(STATS_INFO, stats_id) == 184);
static_assert(offsetof(STATS_INFO, related_id) == 188);
static_assert(offsetof(STATS_INFO, src_tunnel) == 192);
static_assert(offsetof(STATS_INFO, dst_tunnel) == 208);
static_assert(offsetof(STATS_INFO, conn_id) == 224);
static_assert(offsetof(STATS_INFO, src_name) == 228);
static_assert(offsetof(STATS_INFO, dst_name) == 484);
static_assert(offsetof(STATS_INFO, extra_ptr) == 740);
static_assert(offsetof(STATS_INFO, collected) == 744);
static_assert(offsetof(STATS_INFO, end_sec) == 752);
static_assert(offsetof(STATS_INFO, str_offset) == 760);

// Record flags (byte 180).
constexpr uint8_t STATS_F_LOG_DECISIONS =
    0x01;  // sarnex logs the decisions it makes; the proxy its cache hits
constexpr uint8_t STATS_F_TRACKED = 0x02;
constexpr uint8_t STATS_F_QUIET = 0x04;
constexpr uint8_t STATS_F_SPARE = 0x08;
constexpr uint8_t STATS_F_NO_LINE = 0x10;  // ended without a line
// The rule that allowed the conversation said "loglevel.low" / "debugtrace"
// (set by the rule check; the flags byte is changed atomically, as the
// statistics daemon reads it).
constexpr uint8_t STATS_F_RULE_LOGLEVEL_LOW = 0x20;
constexpr uint8_t STATS_F_RULE_DEBUGTRACE = 0x40;

// Bit of a tunnel flags word: the connection came through this tunnel.
constexpr uint32_t STATS_TUNNEL_USED = 0x04;

// The record's strings, in the order of their offset slots at byte 760.
enum stats_string : int {
  STATS_USER = 0,
  STATS_PROTOCOL,  // the proxy's service word
  STATS_STATE,
  STATS_MESSAGE,  // the reason shown at the end of the line
  STATS_AUTH,     // authentication method
  STATS_RESULT,
  STATS_OP,
  STATS_ARG,
  STATS_NSTRINGS
};

// Size of a shared block and of the record in it.
constexpr size_t STATS_BLOCK_SIZE = 1024;
constexpr size_t STATS_RECORD_SIZE = sizeof(STATS_INFO);

// A new zeroed record: from a shared statistics area when the key "statsd"
// allows and a block is free, with the next statistics id; else from the
// heap with statistics id 0.  Out of memory ends the process (701, status 1).
STATS_INFO* stats_alloc();

// Starts tracking: start time (now, when its microseconds are 0), the
// shared block made active, classification by stats.cf, published strings.
void stats_start(STATS_INFO* rec);

// Writes an interval line when one is due or when forced.  The seconds
// until the next interval (86400 when none is set).
int stats_interval(STATS_INFO* rec, int force);

// Ends tracking, writing the final line when log is set (else marking the
// record ended without a line).  The record.
STATS_INFO* stats_end(STATS_INFO* rec, int log);

// Marks a record whose conversation ends without a line of its own (it was
// handed over, or refused without a report): neither its end nor the
// process's exit writes one.
void stats_suppress_line(STATS_INFO* rec);

// Ends tracking with a line when still tracked, then releases the record:
// 1 for a shared block (handed to the statistics daemon when it was
// started), 0 for a heap record (freed).  Null is accepted (0).
int stats_free(STATS_INFO* rec);

// Copies the strings into the shared block for the statistics daemon.  No
// effect for a heap record.
void stats_publish(STATS_INFO* rec);

// Builds and logs one statistics line for the record: the interval form
// when interval is non-zero, else the final form; end is the end time (null:
// now).  Called by stats_interval and stats_end; exported for tests.
void stats_log_end(STATS_INFO* rec, int interval, const struct timeval* end);

// Re-reads stats.cf, tunname.cf and the switches "stats.log_names",
// "stats.log_tunnel_names" and "stats.log_sarnex" when either file changed
// (tested at most every 30 seconds) and on the first call.  Runs by itself
// whenever a record is classified.
void stats_settings_load();

// The record's strings.  stats_set_string copies the value (null or empty
// clears it); the result is 0, or -1 when memory is short (the old value
// stays).  stats_get_string gives the value or null.
int stats_set_string(STATS_INFO* rec, stats_string which, const char* value);
const char* stats_get_string(const STATS_INFO* rec, stats_string which);

// Extra name and value pairs written after the rule id, in the order added.
// 0, or -1 when memory is short.
int stats_add_extra(STATS_INFO* rec, const char* name, const char* value);

// The record's STATS_F_* flags, read atomically: the statistics daemon
// shares the byte.
uint8_t stats_flags(const STATS_INFO* rec);

// Adds bytes moved to the proxy's counters (atomically: the statistics
// daemon reads them while the conversation runs).
void stats_count(STATS_INFO* rec, uint64_t sent, uint64_t rcvd);

// The statistics id in base 62 (0-9, a-z, A-Z, most significant first).
// The buffer (at least 7 bytes).
char* stats_id_text(char* buf, uint32_t id);
