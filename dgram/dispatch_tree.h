// The dispatch trees and their nodes, below the connections that own the
// nodes: the packet dispatch tree of PDN nodes keyed by a datagram's full
// four-part key, the server dispatch tree of SDN nodes keyed by the
// firewall's local address and port, their pools, the dispatch padlock
// (precedence 5) that guards both, and the storage of the established-flow
// table (see dgram/dispatch.h).  The datagram path that walks them is
// dgram/dispatch.h's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dgram/pool.h"
#include "runtime/container/rbtree.h"
#include "runtime/thread/padlock.h"

struct vconn;

constexpr uint32_t PDN_CLIENT = 0x1;  // datagrams from the client

// Addresses u32 and ports u16 in network order.  The key order is source
// port, source address, destination port, destination address, each as an
// unsigned raw value.
struct packet_dispatch_node {
  uint32_t src_addr;
  uint16_t src_port;
  uint32_t dst_addr;
  uint16_t dst_port;
  vconn* vc;  // null once the connection let go of the node
  uint32_t flags;
};

// Key order: port, then address.
struct server_dispatch_node {
  uint32_t local_addr;
  uint16_t local_port;
  vconn* vc;
};

extern padlock dispatch_lock;
extern rbtree* pdn_tree;
extern rbtree* sdn_tree;
extern dgram_pool pdn_pool;
extern dgram_pool sdn_pool;

int pdn_compare(const void* node, const void* key);
int sdn_compare(const void* node, const void* key);

// Sets up both pools and both trees, the dispatch padlock (checking as the
// troubleshoot option says) and the engine's packet factory; a factory that
// cannot be set up ends the process ("401 Internal error: Could not
// initialize packet factory (%m)", status 1).
void dispatch_init();

// Fills a key from the datagram's own addresses and the ports at the start
// of its transport header (UDP's and TCP's alike).  Both packet layers'
// records name it, and they sit below every tree: inline.
inline void dispatch_key_fill(packet_dispatch_node* key, const uint8_t* ip, const uint8_t* udp) {
  memcpy(&key->src_addr, ip + 12, 4);
  memcpy(&key->dst_addr, ip + 16, 4);
  memcpy(&key->src_port, udp, 2);
  memcpy(&key->dst_port, udp + 2, 2);
  key->vc = nullptr;
  key->flags = 0;
}

// ---------------------------------------------------------------------------
// Established flows: the table's storage (the look-ups are dgram/dispatch.h's)

// A connection and its side in the low bit (connections are aligned); 0:
// empty.  The table belongs to one thread, the owner (the main loop's):
// only the owner reads a slot, fills it or empties it, so a slot is a plain
// word and a look-up takes no atomic step of its own.  Each entry holds a
// reference to its connection, and only the owner drops it, so a
// connection the owner finds in a slot is always there to be locked.
constexpr int DISPATCH_FLOW_BITS = 13;
constexpr size_t DISPATCH_FLOW_SLOTS = size_t{1} << DISPATCH_FLOW_BITS;
extern uintptr_t dispatch_flows[DISPATCH_FLOW_SLOTS];

// Bumped under the dispatch padlock whenever the pass-ports list is
// replaced: an entry knows whether its destination port is a pass port as
// of one version, and is used for a datagram the list applies to only
// while that version holds.
extern std::atomic<uint32_t> dispatch_pass_ports_version;

// When a connection's nodes go (dispatch padlock and connection locked):
// a connection with entries in the table is put on the table's list of
// retired connections, with a reference of the list's, for the owner to
// empty its slots and drop their references (dispatch_flows_reclaim).  The
// entries stay meanwhile, but no look-up uses them: the connection no
// longer has the nodes they name.
void dispatch_flows_retire(vconn* vc);

// Whether a connection was retired and waits for the owner: a hint, read
// without the dispatch padlock.
extern std::atomic<bool> dispatch_flows_retired_pending;

// The calling thread becomes the table's owner, the only thread that uses
// it from now on (the previous owner must be done with it: a thread that
// has ended, or one that handed over through a lock).  dispatch_init makes
// its caller the owner; the main loop claims the table when it starts.
void dispatch_flows_claim();
// Whether the calling thread owns the table: the owner is named by the
// address of a thread's own mark.
inline thread_local char dispatch_flows_thread_mark;
extern std::atomic<const char*> dispatch_flows_owner;
inline bool dispatch_flows_owned() {
  return dispatch_flows_owner.load(std::memory_order_relaxed) == &dispatch_flows_thread_mark;
}

// Takes the whole list of retired connections (chained through
// flow_retired_next, each with the list's reference), emptying it, under
// the dispatch padlock.  For the owner's dispatch_flows_reclaim
// (dgram/dispatch.h), which looks at the hint first.
vconn* dispatch_flows_take_retired();

// Inserts a node into the packet dispatch tree (dispatch padlock held).
// False when the tree could not take it or holds an equal key already (both
// logged); the node is then not in the tree and stays the caller's.
bool pdn_insert(packet_dispatch_node* node);

// Takes a node out of the packet dispatch tree when the tree holds that
// very node (an equal key may belong to another connection).
void pdn_remove(packet_dispatch_node* node);

// "401 Internal error: Existing node (%s->%s) found in packet dispatch tree
// while adding new node" for the node's key.
void pdn_log_existing(const packet_dispatch_node* node);

// "%s/%u": the dotted address and the port (network order), cut to the
// buffer; the buffer.
const char* dispatch_key_text(uint32_t addr, uint16_t port, char* buf, size_t size);

// Removes a node from its tree when the tree holds that very node, and
// returns it to its pool (dispatch padlock held).
void pdn_discard(packet_dispatch_node* node);
void sdn_discard(server_dispatch_node* node);
