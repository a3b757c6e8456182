// Port list, unnumbered ports and packet proxy filters.
//
// The kernel module diverts to the engine only the datagrams its packet
// proxy filters select.  The engine keeps the destination port ranges its
// listeners serve (the portlist) and turns them, with its own range of
// unnumbered ports, into filter programs that it hands to the driver.
// Unnumbered ports are the firewall's own source ports for connections; a
// connection takes one from the port ring and returns it when it closes.
#pragma once

#include <cstdint>

#include "runtime/packet/capfilter.h"
#include "runtime/thread/padlock.h"

// A destination port range, both ends in network order.
struct port_range {
  uint16_t low;
  uint16_t high;
};

struct portlist {
  port_range* ranges;
  int count;
  int capacity;  // grows by 32 ranges
};

// The unnumbered ports.  A port is taken at the read position and returned
// at read position + free count (modulo the size), so that ports are reused
// in the order they were returned.
struct port_ring {
  uint16_t* ports;  // network order
  int size;         // ports in the range
  int free_count;
  int read_pos;
};

// Guards the port list, the ring and the port map; a leaf lock.
extern padlock ports_lock;
extern portlist dgram_portlist;
extern port_ring dgram_port_ring;

// The filter kind this program installs, from its IP protocol:
// CAPFILTER_UDP for the datagram programs, CAPFILTER_TCP for the all-ports
// program.
int proxy_filter_type();

// Initialises the port padlock (checking as the troubleshoot option says),
// the port map and the ring with every port of the unnumbered range (network
// order, as the options hold it), low to high.  A port map that cannot be
// had ends the process with "701 FATAL: can't allocate memory for port map",
// a ring that cannot be set up with "401 Internal error: unable to allocate
// dynamic ports (%m)"; both with status 1, the driver closed.
void ports_init(uint16_t low_net, uint16_t high_net, int checking);

// Appends the range (network order) unless an equal one is present, and
// marks it in the port map.  With locked set the caller holds ports_lock.
// 0, or -1 after "401 Internal error: Unable to reallocate portlist".
int portlist_add(uint16_t low, uint16_t high, int locked);

// Removes the equal range, keeping the order of the others, and clears its
// ports in the map.  Result 0.
int portlist_remove(uint16_t low, uint16_t high, int locked);

// 1 when the port (host order) is marked in the port map.  No part of the
// programs consults it.
int port_map_test(uint16_t port);

// Builds the filter programs from the unnumbered range and the port list and
// installs them on the driver.  Datagram programs: program P (selector 2)
// with the unnumbered range and every single port, program R (selector 5)
// with the ranges.  All-ports program: one TCP SYN program with every range.
// 0, or -1 when a program could not be built or installed (nothing further
// installed after the first failure).
int proxy_filters_install();

// driver_open, then the packet proxy filters again: they belong to the open
// file, so every new descriptor needs them.  The filters' result.
int proxy_filters_reopen(int force);

// Adds the port list's single ports to p and its ranges to r (both to p when
// r is null).  The first non-zero result of the additions, else 0.
int proxy_filters_add_listeners(capfilter* p, capfilter* r);

// Takes an unnumbered port (network order) under the port padlock: 1, or 0
// after "523 Resource allocation failure: could not allocate port (%m)"
// (EAGAIN) when none is free.
int unnumbered_port_get(uint16_t* port);

// Returns an unnumbered port (network order) under the port padlock.
void unnumbered_port_put(uint16_t port);

// The ring of count ports from first (host order) upwards: 0, or -1 with
// EINVAL (a count of 0 or a range past 65535) or ENOMEM.
int port_ring_init(port_ring* ring, uint16_t first, int count);
void port_ring_free(port_ring* ring);
// 1 and the port, or 0 with EAGAIN when the ring is empty.
int port_ring_take(port_ring* ring, uint16_t* port);
// Stores the port for reuse after those returned before it.  Returning a
// port to a full ring ends the process with "401 Internal error:
// Deallocation of an unallocated port" (status 1).
void port_ring_return(port_ring* ring, uint16_t port);
