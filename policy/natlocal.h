// The local NAT allocator: dynamic NAT pools allocated by the proxy itself
// instead of by the statistics daemon ("F" and "B" requests).  A program
// installs it with a callback that tells whether a NAT address is still in
// use; no program of this system does.
//
// An allocation belongs to a client, told apart by the pool's qualifiers:
// the client address, and with "if" the arrival interface, with "gw" the
// tunnel's far address, with "hndl" the tunnel id.  It holds its NAT
// address for a lease of 600 seconds, renewed by every call of the same
// client.  A new client takes the first free address from the pool's
// cursor on (addresses ending in .0 or .255 are never handed out); when
// none is free, the allocation whose lease ran out longest ago is taken
// over once the callback says its address is no longer in use.
//
// Messages: "120 NAT Info: Allocating mapping from ..." and "... Freeing
// mapping from ..." for each allocation made and ended, "120 NAT Info:
// Failed to allocate NAT mapping for ..." when a pool is full, and on a
// reload "343 NAT Warning: The NAT entry mapping ... could not be
// preserved ..." for an allocation no current pool can hold.
//
// Allocations live in their pool; everything here runs under
// nat_config_lock, and the allocation state under nat_cache_lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "policy/natmap.h"
#include "policy/natpool.h"

// Seconds an allocation is held after the last call that used it.
constexpr int NAT_LEASE_SECONDS = 600;

// 1 while a connection still uses the NAT address (network order), else 0.
// Called with the NAT locks held: it must not call into NAT.
using nat_in_use_fn = int (*)(uint32_t nat_address);

// Installs the local allocator in place of the statistics daemon's for
// every dynamic pool; null puts the statistics daemon back (allocations
// already made stay until their pools go).
void nat_local_install(nat_in_use_fn in_use);
bool nat_local_installed();

// The pool's address for the call's source (renewing the source's
// allocation, or making one): NAT_ACTION_NAT with choice->nat_address set,
// or -1 with errno EADDRNOTAVAIL.
int nat_local_allocate(nat_pool* pool, nat_choice* choice, const nat_addr_info& source);

// The client behind an allocated address (network order): 0, or -1 with
// errno EADDRNOTAVAIL when the pool has not handed it out.
int nat_local_reverse(const nat_pool* pool, uint32_t address, nat_reverse_result* result);

// After natpool.cf was read again: the allocations of every old pool (flag
// NAT_POOL_OLD in the list from old_pools on) whose lease ran out and whose
// address is no longer in use end; the others move to the current pool
// whose NAT range holds their address, or are dropped with the 343
// warning.
void nat_local_carry(nat_pool* pools);

// Ends the pool's allocations without messages (the pool is being freed).
void nat_local_pool_free(nat_pool* pool);

// The number of allocations the pool holds, and their dump lines.
int nat_local_count(const nat_pool* pool);
void nat_local_dump(FILE* out, const nat_pool* pool);
