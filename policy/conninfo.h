// Connection-information record: one call as a proxy authorizes it, with its
// two ends.  The records live in their caller's storage; a record owns its
// two host-name texts and nothing else.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "policy/tunhndl.h"

// Address-transform tables and entries (owned by the transform
// configuration).
struct tr_transform_table;
struct tr_transform_entry;

// One end of a call.
struct tr_endpoint {
  sockaddr_in address;         // network order
  char* host_name;             // owned, or null
  char interface_name[16];     // local interface facing this end
  uint32_t interface_address;  // network order
  tunnel_words tunnel;         // the handle and a flags word
  uint32_t prenat_address;     // destination a NAT reverse lookup replaced; 0 none
  const tr_transform_table* transform_table;
  const tr_transform_entry* transform_entry;
};

// Flag bits of tr_conn_info.
constexpr uint8_t TR_CONN_TRANSPARENT = 0x01;   // the call goes to another host
constexpr uint8_t TR_CONN_TO_LOCAL = 0x02;      // destination is one of this system's addresses
constexpr uint8_t TR_CONN_UNSPECIFIED = 0x04;   // destination unspecified
constexpr uint8_t TR_CONN_QUERY = 0x08;         // ask "Q" instead of "V"
constexpr uint8_t TR_CONN_LOGLEVEL_LOW = 0x10;  // the rule said "loglevel.low"
constexpr uint8_t TR_CONN_DEBUGTRACE = 0x20;    // the rule said "debugtrace"
constexpr uint8_t TR_CONN_ORIGINATED = 0x40;    // the proxy itself originates the call
constexpr uint8_t TR_CONN_REMOTE_PROXY = 0x80;  // the call comes from a remote proxy

// One call.
struct tr_conn_info {
  uint8_t flags;
  tr_endpoint source;      // its interface address is the arrival interface's
  sockaddr_in nat_source;  // outgoing source; family AF_INET once chosen
  uint32_t arrival_interface;
  uint32_t client_address;  // kept when NAT action 4 replaced the source
  sockaddr_in requested_destination;
  uint32_t local_destination;  // the requested destination when it is this system's, else 0
  tr_endpoint destination;     // where the proxy really sends
  int32_t rule_id;
  int32_t nat_action;          // 1 to 5
  const char* transform_name;  // not owned
  int16_t protocol;
  uint32_t tos_control;
};
