// Dispatch trees: every datagram the main thread reads either belongs to a
// connection and is forwarded with that connection's addresses, or starts a
// new connection at a listener, or goes back to the driver unchanged, or is
// dropped with a logged reason.
//
// The packet dispatch tree holds PDN nodes keyed by a datagram's full
// four-part key (a client-side node for each connection, and a server-side
// node once the server's answers are known); the server dispatch tree holds
// SDN nodes keyed by the firewall's local address and port at which a
// connection waits for its server's first answer.  The dispatch padlock
// (precedence 5) guards both trees.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dgram/dispatch_tree.h"
#include "runtime/thread/padlock.h"

struct dgram_packet;
struct vconn;
class vconn_hold;

// The main thread's entry for every datagram read from the driver (header
// first).  The receive packet may be replaced by a new one when a large
// datagram is held.
void dgram_packet_arrived(dgram_packet** packet);

// Fills a key, with the destination from the find_destination hook when the
// datagram is addressed to this system, the driver lets the program place
// it, the hook exists, answers 0 and writes an address (a fixed server port
// then replaces the hook's port).  Call without the dispatch padlock.  The
// hook's answer (1: give the datagram back), or -1 when none was asked.
int dispatch_key_from_packet(packet_dispatch_node* key, dgram_packet* packet);

// What became of a datagram in a dispatch tree.
enum dispatch_result : int {
  DISPATCH_UNMATCHED = 0,  // no connection of the tree takes it: the caller goes on
  DISPATCH_DONE = 1,       // forwarded, held or dropped
};

// Dispatch through each tree.  The caller's guard holds the dispatch
// padlock; the lookup runs under it and holds the connection found (its
// padlock and a reference), then gives the dispatch padlock up before
// anything is done with the datagram.  DISPATCH_UNMATCHED comes back with
// the dispatch padlock held again, for the next tree or the listeners.
dispatch_result dispatch_by_pdn(dgram_packet** packet, const packet_dispatch_node* key,
                                padlock_guard& dispatch);
dispatch_result dispatch_by_sdn(dgram_packet** packet, padlock_guard& dispatch);

// Adds a PDN for the connection (dispatch padlock and connection locked):
// src/dst halves of the key; with a positive fixed server port (host value)
// the destination becomes that port at the client address.  0; -1 when the
// connection was closed meanwhile; -2 on failure (logged).  An equal key
// held by another connection's client node that this server node
// duplicates is merged: that connection is established and its held
// datagrams are drained, and the node serves this connection from then on.
int pdn_add(vconn* vc, uint32_t src_addr, uint16_t src_port, uint32_t dst_addr, uint16_t dst_port, int client,
            int fixed_server_port, uint32_t client_addr);

// Adds the connection's SDN (local address and port; dispatch padlock and
// connection locked).  0, -1 when closed meanwhile, -2 on failure (logged).
int sdn_add(vconn* vc);

// The node by which the server's answers reach an authorized connection
// (dispatch padlock and connection locked): its SDN in server dispatch
// mode, else a server-side PDN from the server's address to the local one.
// As pdn_add and sdn_add: 0, -1 when closed meanwhile, -2 on failure.
int server_node_add(vconn* vc);

// Forwards one datagram of the connection (connection locked; returns with
// it unlocked): the program's on_forward hook, byte counts, the TOS
// control, the write.  The caller keeps the packet.  The bytes written, 0
// when dropped, -1 when the write failed.
int dgram_forward(vconn* vc, dgram_packet** packet);
// The same for a held connection: the hold is given up before the write.
int dgram_forward(vconn_hold&& held, dgram_packet** packet);

// Forwards every held datagram of the connection with the node's key as its
// send addresses (connection locked).  1 when the connection still exists
// (locked again), 0 when it went away.
int pending_drain(const packet_dispatch_node* node, vconn* vc);

// ---------------------------------------------------------------------------
// Established flows
//
// Most datagrams belong to an established connection, and the main thread
// finds those in a table of established flows without the dispatch padlock:
// a slot, chosen by the datagram's key, names a connection and the side of
// the key (client or server) and holds a reference of its own, so the
// record lives while it is named there.  The table is the main thread's
// alone (other threads that hand datagrams in go through the trees), so a
// look-up reads the slot as a plain word, locks the connection, and uses
// the entry only when, under that lock, the connection is established,
// neither closed nor stale, and its dispatch node of that side carries
// exactly the datagram's key: the node the tree would give (nodes change
// only under the connection's lock).  Any other entry is dropped and the
// datagram goes through the trees, which put established connections back
// into the table.  A connection that closes (on any thread) loses its
// nodes, so its entries are no longer used; the main thread empties their
// slots and drops their references before its next datagram, or after a
// read that brought none.

// The owner's duty (the calling thread owns the table): empties the slots
// of every retired connection and drops the references of those entries
// and of the retired list.  Cheap when none is waiting.
void dispatch_flows_reclaim();
