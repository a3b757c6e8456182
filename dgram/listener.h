// Listeners: which datagrams start new connections.  A listener holds a
// destination port range, the source ports it accepts, an idle time-out, an
// optional redirection and a service name.  A program installs a whole new
// set at once (listeners_install, mark and sweep); lookups take a reference
// that keeps a listener alive past its removal until the caller drops it.
#pragma once

#include <cstdint>

#include "dgram/pool.h"
#include "runtime/thread/padlock.h"

// One parsed services-file line.
struct service_entry {
  uint16_t low_port;  // destination range, network order
  uint16_t high_port;
  uint16_t low_src_port;  // accepted source ports, host order (0-65535)
  uint16_t high_src_port;
  int32_t timeout;         // seconds of idleness before a connection is closed
  int32_t mode;            // reserved, 0
  uint32_t redirect_addr;  // network order; INADDR_NONE: no redirection
  uint16_t redirect_port;  // network order
  char name[32];           // service name, at most 31 characters
};

constexpr uint32_t LISTENER_ACTIVE = 0x1;

struct dgram_listener {
  dgram_listener* prev;  // listener list
  dgram_listener* next;
  padlock lock;  // guards the count, the flags and the entry
  int refcount;
  int generation;  // the install pass that last confirmed it
  uint32_t flags;  // LISTENER_ACTIVE
  service_entry entry;
};

// The listener list (list lock: a plain mutex outside the precedence
// order) and the pool its records come from.
struct listener_list {
  rmutex lock;
  dgram_listener* head;
  dgram_listener* tail;
  int count;
  int generation;  // one bit, flipped by every install
};

extern listener_list dgram_listeners;
extern dgram_pool listener_pool;

// Empties the list (releasing what a previous use left) and sets up the
// listener pool.
void listeners_init();

// The first listener whose destination range holds dport and whose source
// range holds sport (both network order), locked and with a reference for
// the caller; null when none.  *port_matched (may be null) is set when some
// listener's destination range held the port but its source range did not
// hold the source port.  list_locked: the caller holds the list lock.
dgram_listener* listener_find(uint16_t dport, uint16_t sport, int list_locked, int* port_matched);

// The listener with exactly this range (network order), locked and
// referenced, or null.
dgram_listener* listener_find_exact(uint16_t low, uint16_t high, int list_locked);

// Drops one reference.  At 0 the listener is unlocked and returned to its
// pool: result 0.  Otherwise result 1, the listener left locked when
// keep_locked is set.
int listener_release(dgram_listener* l, int already_locked, int keep_locked);

// Adds the listener at the tail of the list, taking a reference for the
// list; with keep_locked the listener stays locked.  Removes it, dropping
// the list's reference (the caller holds another).
void listener_link(dgram_listener* l, int keep_locked);
void listener_unlink(dgram_listener* l);

// Installs a new set of listeners: ranges not listed before are added,
// ranges listed again are updated in place, every other listener is
// removed.  The port list follows, "122 Daemon listening on port(s): "
// lists the set when it changed, the packet proxy filters are installed
// again and connections that no listener matches any more are marked
// closed.  Result 0.
int listeners_install(const service_entry* entries, int count);

// The first half of listeners_install: the list and the port list.  1 when
// the set changed, else 0.
int listeners_replace(const service_entry* entries, int count);

// "122 Daemon listening on port(s): " with every range of the list (taking
// the list lock).
void listeners_log();
