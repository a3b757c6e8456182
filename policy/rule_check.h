// What the rule cache needs of the rule check and of the call record, as a
// table of operations that the rule check's module installs.  The cache
// knows the call record (tr_conn_info), the statistics record (STATS_INFO)
// and the authentication session only by pointer; the operations read and
// fill them.
#pragma once

#include <cstdint>

struct tr_conn_info;
struct STATS_INFO;
struct auth_session;

// The limit words of one answer: a null-terminated vector of word pointers
// with the words after it in the same allocation, owned by the holder of the
// variable and freed with one free().
using rule_limits = char**;

// Rule flags of a limits vector.
constexpr uint32_t RULE_FLAG_LOGLEVEL_LOW = 0x1;  // "loglevel.low"
constexpr uint32_t RULE_FLAG_DEBUGTRACE = 0x2;    // "debugtrace"
constexpr uint32_t RULE_FLAG_FASTPATH = 0x4;      // "fastpath"

// The fields of a call record that key the cache and name the call in its
// log line.  Addresses in network order; tunnel words as the endpoints
// carry them (kind and index, tunnel id, tunnel address, flags).
struct rule_call_fields {
  uint32_t source_address;
  uint32_t destination_address;
  uint32_t source_interface;
  uint32_t destination_interface;
  uint32_t source_tunnel[4];
  uint32_t destination_tunnel[4];
  const char* source_host;  // null when not known
  const char* destination_host;
};

struct rule_check_ops {
  // Fills the fields from the record.
  void (*fields)(const tr_conn_info* record, rule_call_fields* out);
  // The full rule check that asks sarnex (tr_verify): builds a new limits
  // vector into the variable (freeing the one it holds) and returns 0
  // allowed, 1 no out-of-band login, 2 authentication required, -1 refused.
  int (*verify)(rule_limits* limits, const char* protocol_id, tr_conn_info* record, uint32_t connection_id,
                auth_session* session, STATS_INFO* stats);
  // Rule id ("ruleid.N") and rule flags of a limits vector
  // (tr_limits_flags).
  void (*limits_flags)(rule_limits limits, int32_t* rule_id, uint32_t* flags);
  // A cached answer given to a call: record flag bits 4 and 5 from the rule
  // flags and the record's rule id; the statistics record (may be null) gets
  // the same two flags and the rule id, and is filled from the record as the
  // verify line fills it.
  void (*take_hit)(tr_conn_info* record, STATS_INFO* stats, uint32_t connection_id, const char* protocol_id,
                   int32_t rule_id, uint32_t rule_flags);
  // The statistics record's log-decisions flag.
  bool (*logs_decisions)(const STATS_INFO* stats);
};

// Installs the operations for the process (the pointer is kept).  The rule
// cache's verify call needs all of them; without them the cache stores rule
// id 0 and no flags with each limits vector.
void rule_check_set_ops(const rule_check_ops* ops);
const rule_check_ops* rule_check_get_ops();
