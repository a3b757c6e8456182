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

// The registration machines (connection locked): 1 when the connection
// still exists (locked), 0 when it went away.  A registration that finds
// the state moved on to anything but an unregistration request logs it,
// marks the connection closed and answers 0 with the connection unlocked
// (the caller's own reference still held).
int csvr_register_state(vconn* vc);
int stats_register_state(vconn* vc);
int csvr_unregister_state(vconn* vc);
int stats_unregister_state(vconn* vc);

// Completes the connection's addresses from the record (connection
// locked): 1 ok, 0 failure (logged).
int vconn_fix_addresses(vconn* vc, const tr_conn_info* record);

// Answers a refused datagram as the deny action says: ICMP destination
// unreachable (port or host) or nothing.
void deny_response_send(const dgram_packet* refused);

// Whether a refused datagram (IP header at ip) may be answered: not sent
// to a broadcast or multicast address and from a single host, else the
// answer would go to many hosts, or to none.
bool deny_answerable(const dgram_packet* refused, const uint8_t* ip);

// A packet for the answer to a refused datagram: length bytes of data
// behind room for the driver header, the refused one's metadata with
// header bit 9 clear and written unchanged, the IP header at 0 and the
// transport header at 20.  Null after a 401 line when none can be had.
dgram_packet* deny_packet_new(const dgram_packet* refused, int length);

// Clears the answer's length bytes and writes its IP header: version 4,
// 20 bytes, the refused datagram's TOS, TTL 32, the protocol, the refused
// one's addresses swapped, the checksum.
void deny_ip_header(uint8_t* ip, const uint8_t* refused_ip, int length, uint8_t protocol);
