// Authorization of a virtual connection.
//
// The main thread creates a connection in the rule-check state with its
// first datagram held and posts it to the authorization queue.  A worker
// then registers it with the statistics records and the control server,
// describes the call in a connection-information record, asks the rule
// check (the rule cache, else sarnex) whether it may pass, lets the program
// see the answer through its hooks, and either sets up the server side and
// forwards the held datagrams, or answers the client with the deny action
// and closes the connection.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "dgram/vconn.h"
#include "policy/conninfo.h"
#include "policy/rule_cache.h"

struct dgram_packet;
struct vconn;

// What the worker needs of the call-description and rule-check layer, as a
// table, so that tests can stand in for it.
struct dgram_policy_ops {
  // Describes a diverted datagram's call (see the connection-information
  // layer): 0, or non-zero to refuse the call.  The record is released with
  // free_conn_info either way.
  int (*conn_info)(tr_conn_info* record, const sockaddr_in* client, const sockaddr_in* destination,
                   uint32_t arrival_interface, int protocol, int transparent, int to_local,
                   const tunnel_words* destination_tunnel, const tunnel_words* source_tunnel);
  // Re-targets the record to the host and service with the protocol.  0, or
  // non-zero to refuse.
  int (*set_destination)(tr_conn_info* record, const char* host, const char* service, int protocol);
  void (*free_conn_info)(tr_conn_info* record);
  // The rule check: through the rule cache when cache is not null, else the
  // full check.  0 allowed, 1 user authentication not possible, anything
  // else refused.  *limits gets the answer's words (freed with free()).
  // *cache_hit (may be null) says whether the cache answered.
  int (*verify)(tr_rule_cache* cache, rule_limits* limits, const char* protocol_id, tr_conn_info* record,
                uint32_t connection_id, STATS_INFO* stats, int* cache_hit);
  // After an allowed check: the final word on a dynamic user.  0 or -1.
  int (*verify_dynamic_user)(rule_limits* limits, tr_conn_info* record, uint32_t connection_id,
                             STATS_INFO* stats);
  // The "129 Trace: " line of a call.
  void (*trace_conn)(const tr_conn_info* record, uint32_t connection_id);
};

// The operations in use (the layer's own unless a test put others here).
extern dgram_policy_ops dgram_policy;
// The layer's own operations: tr_get_conn_info_datagram,
// tr_set_destination_proto, tr_free_conn_info, tr_verify_cached or
// tr_verify, tr_verify_dynamic_user and tr_trace_conn.
extern const dgram_policy_ops dgram_policy_default;

// The worker (a thread-queue worker function; the item is the connection,
// which comes with the creation reference).  Ends holding no lock and
// having dropped that reference.
void dgram_authorize_worker(void* item);
// The same with its result: 0 always.
int dgram_authorize(vconn* vc);

// The registration machines (connection locked): 1 when the connection
// still exists (locked), 0 when it went away.
int csvr_register_state(vconn* vc);
int stats_register_state(vconn* vc);
int csvr_unregister_state(vconn* vc);
int stats_unregister_state(vconn* vc);

// The engine's connection services: the statistics records' own calls and
// the registration machines above.  Start-up installs them.
extern const vconn_services vconn_services_engine;

// Completes the connection's addresses from the record (connection
// locked): 1 ok, 0 failure (logged).
int vconn_fix_addresses(vconn* vc, const tr_conn_info* record);

// Answers a refused datagram as the deny action says: ICMP destination
// unreachable (port or host) or nothing.
void deny_response_send(const dgram_packet* refused);
