// Authorization of a virtual connection.  The call description and the
// rule check are the policy layer's (reached through dgram_seam.policy).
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

struct dgram_packet;
struct vconn;

// The worker (a thread-queue worker function; the item is the connection,
// which comes with the creation reference).  Ends holding no lock and
// having dropped that reference.
void dgram_authorize_worker(void* item);
// The same with its result: 0 always.
int dgram_authorize(vconn* vc);

// The authorization queue's idle limit: the program's
// "<prefix>.dgram_authorize.max_idle_threads" (default 10).
int dgram_authorize_idle_limit(const char* prefix);

// Completes the connection's addresses from the record (connection
// locked): 1 ok, 0 failure (logged).
int vconn_fix_addresses(vconn* vc, const tr_conn_info* record);
