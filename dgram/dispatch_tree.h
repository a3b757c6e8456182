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

// A connection and its side in the low bit (connections are aligned),
// with DISPATCH_FLOW_TAKEN set while a look-up has the entry out; 0: empty.
// A slot is filled only when empty and emptied by its connection's
// closing only when not taken out, so the thread that took an entry out is
// the only one that can change the slot until it puts the entry back.
constexpr int DISPATCH_FLOW_BITS = 13;
constexpr size_t DISPATCH_FLOW_SLOTS = size_t{1} << DISPATCH_FLOW_BITS;
constexpr uintptr_t DISPATCH_FLOW_TAKEN = 2;
extern std::atomic<uintptr_t> dispatch_flows[DISPATCH_FLOW_SLOTS];

// Bumped under the dispatch padlock whenever the pass-ports list is
// replaced: an entry knows whether its destination port is a pass port as
// of one version, and is used for a datagram the list applies to only
// while that version holds.
extern std::atomic<uint32_t> dispatch_pass_ports_version;

// Takes the connection's entries out of the table (dispatch padlock and
// connection locked): when its nodes go.  The number of references the
// entries held, which are the caller's to drop now.
int dispatch_flows_forget(vconn* vc);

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
