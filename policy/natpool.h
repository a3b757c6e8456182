// NAT pools: natpool.cf says which source address a proxied call leaves
// with.  Each mapping (a class of calls by source, destination, interfaces
// and tunnels) names an action: the firewall's own address, the client's
// address, or an address from a NAT pool.  The file is read into two radix
// trees: mappings under their destination ranges, pools under their NAT
// ranges, each range stored as the aligned power-of-two blocks that cover
// it.
//
// Lifetimes: mappings live until the next reload of natpool.cf and are only
// read under the configuration mutex.  Pools are reference counted: the
// pool list holds one reference and every NAT answer cached for a call
// holds one, so a pool outlives a reload for as long as a cached answer
// refers to it.  Mapping ids and pool names are kept in a process-wide set
// of names that is never emptied, so the name a call's record points at
// stays valid for as long as the call lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "policy/natlock.h"
#include "policy/tunhndl.h"
#include "runtime/container/radix.h"

// Mapping actions.
constexpr int NAT_ACTION_FIREWALL = 1;
constexpr int NAT_ACTION_CLIENT_MAY = 2;
constexpr int NAT_ACTION_CLIENT = 3;
constexpr int NAT_ACTION_NAT = 4;
constexpr int NAT_ACTION_CLIENT_OVERRIDE = 5;

// Mapping constraints.
constexpr uint32_t NAT_SRC_TUNNEL = 1;
constexpr uint32_t NAT_SRC_INTERFACE = 2;
constexpr uint32_t NAT_DST_TUNNEL = 4;
constexpr uint32_t NAT_DST_INTERFACE = 8;

// Pool flags.
constexpr uint32_t NAT_POOL_DUPLICATE = 1;
constexpr uint32_t NAT_POOL_QUAL_IF = 2;
constexpr uint32_t NAT_POOL_QUAL_GW = 4;
constexpr uint32_t NAT_POOL_QUAL_HNDL = 8;
constexpr uint32_t NAT_POOL_OLD = 16;
constexpr uint32_t NAT_POOL_DYNAMIC = 64;
constexpr uint32_t NAT_POOL_NOT_LOCKED = 128;

// An interface whose address is 0 is stored as this value.
constexpr uint32_t NAT_INTERFACE_WITHOUT_ADDRESS = 71;

struct nat_local_pool;  // the local allocator's allocations (natlocal.h)

struct nat_pool {
  uint32_t real_low;  // host order
  uint32_t real_high;
  uint32_t nat_low;
  uint32_t nat_high;
  tunnel_handle locked_tunnel;
  uint32_t locked_interface;  // network order
  const char* name;           // from the set of names; null unnamed
  uint32_t flags;             // NAT_POOL_*
  std::atomic<int32_t> refs;
  nat_pool* next;
  nat_local_pool* local;  // null until the local allocator uses the pool
};

struct nat_mapping {
  uint32_t src_low;  // host order
  uint32_t src_high;
  uint32_t dst_low;
  uint32_t dst_high;
  const char* id;  // from the set of names; null unnamed
  tunnel_handle src_tunnel;
  tunnel_handle dst_tunnel;
  uint32_t src_interface;  // network order
  uint32_t dst_interface;
  uint32_t constraints;  // NAT_SRC_* and NAT_DST_*
  nat_pool* pool;        // holds a reference; null without one
  int32_t action;        // NAT_ACTION_*
  nat_mapping* next;
};

// One radix entry's list of mappings or pools, newest first.
struct nat_link {
  void* item;
  nat_link* next;
};

// Creates the trees and loads natpool.cf, once per process.  1, or 0 when
// the trees cannot be made.
int nat_init();
// Re-reads natpool.cf when it changed (tested at most every 15 seconds),
// and tells the address-list hook.  The caller holds nat_config_lock.
void nat_load();
// nat_init, then nat_load under the configuration mutex.
void nat_refresh();

// The address-list hook: a registered function learns the NAT ranges of
// every current pool whenever they may have changed, that is after each
// re-read of natpool.cf and after each change of arp.cf (tested at most
// every 15 seconds, at the same calls).  One report is a start call, one
// call per current pool with its NAT low and high (host order), in the
// pool list's order, and an end call; the start and end calls carry 0 and
// 0.  A re-read and an arp.cf change seen at the same call give one
// report.  The hook runs under nat_config_lock, so it must not call into
// NAT.
enum nat_address_list_call : int {
  NAT_ADDRESS_LIST_START = 0,
  NAT_ADDRESS_LIST_POOL = 1,
  NAT_ADDRESS_LIST_END = 2,
};
using nat_address_list_hook = void (*)(nat_address_list_call call, uint32_t nat_low, uint32_t nat_high);
// Registers the hook (null: none); the last registration holds.
void nat_set_address_list_hook(nat_address_list_hook hook);

// Writes every pool (with the local allocator's allocations) and mapping
// as text (no program of this system calls it).
void nat_dump(FILE* out);

// The trees and lists (under nat_config_lock).
radix_tree* nat_mapping_tree();
radix_tree* nat_pool_tree();
nat_mapping* nat_mapping_list();
nat_pool* nat_pool_list();

// Pool references.
void nat_pool_hold(nat_pool* pool);
void nat_pool_release(nat_pool* pool);

// The blocks that cover [low, high] (host order), lowest first: each a
// prefix (host order) and a prefix length.  The number of blocks (at most
// 64).
struct nat_block {
  uint32_t prefix;
  int length;
};
int nat_range_blocks(uint32_t low, uint32_t high, nat_block* out, int room);

// A name from the set of names (an equal one if already there); null for
// null.
const char* nat_name(const char* text);

// Test seam: forgets every mapping, pool, the file states, the set of names
// and the address-list hook.  The caller holds nat_config_lock and has
// flushed the answer caches, whose answers hold pools: nat_reset
// (policy/natmap.h) does both.
void nat_tables_reset();
