/*
 * Hands out NAT addresses from tables in the process itself. A pool has one map from address to
 * allocation and one from owner to address, and both are changed together so that they describe
 * the same allocations. A request renews what its owner already holds, else scans for a free
 * address, else takes over an expired one. The requests, the reverse lookup and the move after a
 * reload take nat_cache_lock themselves, while freeing, counting and dumping a pool leave locking
 * to the caller. Map addresses are in host order, owner keys and callers' addresses in network
 * order.
 */
#include "policy/natlocal.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <tuple>

#include "policy/natlock.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/net/dotted.h"

namespace {

// Who an allocation belongs to: the client and, by the pool's qualifiers,
// the arrival interface, the tunnel's far address and the tunnel id.
struct owner_key {
  uint32_t client;
  uint32_t interface_address;
  uint32_t gateway;
  uint32_t tunnel_id;
  // Fields the pool does not qualify by are zero in its keys, so they compare equal and do not
  // tell owners apart.
  bool operator<(const owner_key& o) const {
    return std::tie(client, interface_address, gateway, tunnel_id) <
           std::tie(o.client, o.interface_address, o.gateway, o.tunnel_id);
  }
};

struct allocation {
  owner_key key;
  // Kept whole because the key drops unqualified fields, while a reverse lookup must still give
  // the interface and tunnel. A renewal does not update it.
  nat_addr_info source;  // as the call that made it saw it
  // Passing this time frees nothing by itself: the entry stays until another owner takes the
  // address or a reload drops it.
  time_t expires;
};

}  // namespace

// A pool's allocations by NAT address (host order) and by owner, and where
// the next scan starts.
struct nat_local_pool {
  std::map<uint32_t, allocation> by_address;
  std::map<owner_key, uint32_t> by_owner;
  // May lie outside the range, as it does at first for most ranges; nat_local_allocate then moves
  // it to nat_low.
  uint32_t cursor = 0;
};

namespace {

// Atomic because nat_local_installed reads it without a lock.
std::atomic<nat_in_use_fn> in_use_fn{nullptr};

// The top bit of the tunnel id is masked out, so two ids that differ in that bit alone belong to
// the same owner.
owner_key key_of(const nat_pool* pool, const nat_addr_info& source) {
  owner_key k{source.address, 0, 0, 0};
  if (pool->flags & NAT_POOL_QUAL_IF) k.interface_address = source.interface_address;
  if (pool->flags & NAT_POOL_QUAL_GW) k.gateway = source.tunnel.address;
  if (pool->flags & NAT_POOL_QUAL_HNDL) k.tunnel_id = source.tunnel.id & ~TUNNEL_ID_TOP_BIT;
  return k;
}

// "client (constraints) to nat (pool name)": the text of an allocation in
// its messages.
void allocation_text(const allocation& a, uint32_t nat_host, const nat_pool* pool, char* buf, size_t size) {
  char constraints[96] = "";
  size_t n = 0;
  // At most 25 characters, so n stays inside the buffer and serves as the offset for the tunnel
  // text.
  if (a.key.interface_address)
    n += snprintf(constraints, sizeof constraints, "interface %s", dotted(a.key.interface_address).text);
  if (a.key.gateway || a.key.tunnel_id) {
    const tunnel_handle t{0, a.key.tunnel_id, a.key.gateway};
    char tunnel[TUNHNDL_TEXT_SIZE];
    tunhndl_format(tunnel, &t, sizeof tunnel);
    // A tunnel known by its far address alone shows "*" for its id.
    const char* star = strncmp(tunnel, "0@", 2) == 0 ? "*" : "";
    // With the star, the leading "0" of the tunnel text is skipped, so "0@" becomes "*@".
    snprintf(constraints + n, sizeof constraints - n, "%stunnel %s%s", n ? ", " : "", star,
             tunnel + (*star ? 1 : 0));
  }
  snprintf(buf, size, "%s (%s) to %s (pool %s)", dotted(a.key.client).text,
           constraints[0] ? constraints : "unconstrained", dotted(htonl(nat_host)).text,
           pool->name ? pool->name : "<unnamed>");
}

void log_allocation(const char* what, const allocation& a, uint32_t nat_host, const nat_pool* pool) {
  char text[256];
  allocation_text(a, nat_host, pool, text, sizeof text);
  log_message("120 NAT Info: %s mapping from %s", what, text);
}

// Created at the first request, so unused pools cost nothing. Null means that memory ran out. Call
// with nat_cache_lock held.
nat_local_pool* pool_state(nat_pool* pool) {
  if (!pool->local) pool->local = new (std::nothrow) nat_local_pool;
  return pool->local;
}

// Without a callback every address counts as unused, so an expired lease alone is enough for a
// takeover.
bool in_use(uint32_t nat_host) {
  const nat_in_use_fn fn = in_use_fn.load();
  return fn && fn(htonl(nat_host)) != 0;
}

// The allocation at the address of another pool.  False when no memory is
// left (nothing is added then).
bool copy_into(nat_local_pool& st, uint32_t address, const allocation& a) {
  // Neither the address nor the owner may be present in the target. If the second insertion
  // throws, the first is undone, which keeps the maps in step; erasing an absent address does
  // nothing.
  try {
    st.by_address[address] = a;
    st.by_owner[a.key] = address;
    return true;
  } catch (const std::bad_alloc&) {
    st.by_address.erase(address);
    return false;
  }
}

// Takes the address for the allocation: records it, moves the cursor past
// it.  False when no memory is left.
bool take(nat_pool* pool, nat_local_pool& st, uint32_t address, const allocation& a) {
  if (!copy_into(st, address, a)) return false;
  // After nat_high the cursor wraps to nat_low. Testing for equality first also avoids adding 1 to
  // the highest 32-bit value.
  st.cursor = address == pool->nat_high ? pool->nat_low : address + 1;
  log_allocation("Allocating", a, address, pool);
  return true;
}

// The message and the owner's key are read from the entry, so erasing it from by_address comes
// last. The iterator is invalid afterwards.
void end_allocation(nat_pool* pool, nat_local_pool& st, std::map<uint32_t, allocation>::iterator it,
                    bool quiet = false) {
  if (!quiet) log_allocation("Freeing", it->second, it->first, pool);
  st.by_owner.erase(it->second.key);
  st.by_address.erase(it);
}

// Takes host order, where the low byte is the last octet. The test ignores the pool's size, so
// such addresses are also skipped in the middle of a large range.
bool handed_out(uint32_t address) {
  const uint32_t last = address & 0xff;
  return last != 0 && last != 255;
}

}  // namespace

void nat_local_install(nat_in_use_fn in_use) { in_use_fn.store(in_use); }

bool nat_local_installed() { return in_use_fn.load() != nullptr; }

int nat_local_allocate(nat_pool* pool, nat_choice* choice, const nat_addr_info& source) {
  rmutex_guard g(nat_cache_lock);
  nat_local_pool* st = pool_state(pool);
  if (!st) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  const time_t now = clock_now();
  allocation a{key_of(pool, source), source, now + NAT_LEASE_SECONDS};
  // An expired lease is renewed too, as long as nobody has taken the address over.
  if (const auto it = st->by_owner.find(a.key); it != st->by_owner.end()) {
    st->by_address[it->second].expires = a.expires;
    choice->nat_address = htonl(it->second);
    return NAT_ACTION_NAT;
  }
  if (st->cursor < pool->nat_low || st->cursor > pool->nat_high) st->cursor = pool->nat_low;
  // Computed in 64 bits: a range covering all 32-bit addresses has 2^32 members, which would wrap
  // to 0 and break the modulo below.
  const uint64_t size = uint64_t{pool->nat_high} - pool->nat_low + 1;
  for (int pass = 0; pass < 2; ++pass) {
    auto oldest = st->by_address.end();
    for (uint64_t i = 0; i < size; ++i) {
      // With nat_low 10, nat_high 14 and the cursor at 13, the scan visits 13, 14, 10, 11, 12.
      const uint32_t address = static_cast<uint32_t>(pool->nat_low + (st->cursor - pool->nat_low + i) % size);
      if (!handed_out(address)) continue;
      const auto it = st->by_address.find(address);
      if (it == st->by_address.end()) {
        if (!take(pool, *st, address, a)) break;
        choice->nat_address = htonl(address);
        return NAT_ACTION_NAT;
      }
      if (it->second.expires <= now &&
          (oldest == st->by_address.end() || it->second.expires < oldest->second.expires))
        oldest = it;
    }
    if (oldest == st->by_address.end()) break;
    const uint32_t address = oldest->first;
    if (in_use(address)) {
      // The new lease hides this entry from the second pass, which then finds the next oldest. A
      // request thus asks the callback at most twice.
      oldest->second.expires = now + NAT_LEASE_SECONDS;
      continue;
    }
    // The former owner must leave by_owner before the address changes hands, or its next call
    // would still find the address there.
    end_allocation(pool, *st, oldest);
    if (!take(pool, *st, address, a)) break;
    choice->nat_address = htonl(address);
    return NAT_ACTION_NAT;
  }
  log_message("120 NAT Info: Failed to allocate NAT mapping for %s from pool %s -- %d entries in use.",
              dotted(source.address).text, pool->name ? pool->name : "<unnamed>",
              static_cast<int>(st->by_address.size()));
  errno = EADDRNOTAVAIL;
  return -1;
}

int nat_local_reverse(const nat_pool* pool, uint32_t address, nat_reverse_result* result) {
  rmutex_guard g(nat_cache_lock);
  if (pool->local) {
    // An expired allocation still answers while it is held, and the lookup does not renew its
    // lease.
    const auto it = pool->local->by_address.find(ntohl(address));
    if (it != pool->local->by_address.end()) {
      const nat_addr_info& s = it->second.source;
      *result = nat_reverse_result{s.address, s.interface_address, s.tunnel};
      return 0;
    }
  }
  errno = EADDRNOTAVAIL;
  return -1;
}

void nat_local_carry(nat_pool* pools) {
  rmutex_guard g(nat_cache_lock);
  const time_t now = clock_now();
  for (nat_pool* old = pools; old; old = old->next) {
    if (!(old->flags & NAT_POOL_OLD) || !old->local) continue;
    nat_local_pool& from = *old->local;
    // Each turn removes the first entry, so taking begin() again avoids using an invalid iterator
    // and the loop ends.
    while (!from.by_address.empty()) {
      const auto it = from.by_address.begin();
      const uint32_t address = it->first;
      if (it->second.expires <= now && !in_use(address)) {
        end_allocation(old, from, it);
        continue;
      }
      nat_pool* to = nullptr;
      // With overlapping ranges the first current pool in the list wins.
      for (nat_pool* p = pools; p && !to; p = p->next)
        if (!(p->flags & NAT_POOL_OLD) && address >= p->nat_low && address <= p->nat_high) to = p;
      nat_local_pool* dest = to ? pool_state(to) : nullptr;
      // An address or owner already present in the target is refused, since copying would
      // overwrite its entry. A null dest with a pool found means no memory and gets the other
      // message.
      if (!to || (dest && (dest->by_address.count(address) || dest->by_owner.count(it->second.key)))) {
        char text[256];
        allocation_text(it->second, address, old, text, sizeof text);
        log_message(
            "343 NAT Warning: The NAT entry mapping %s could not be preserved and was deleted. This will "
            "cause "
            "some connections to fail. This was caused by the new NAT pool definitions not allowing an "
            "existing "
            "NAT entry.",
            text);
      } else if (!dest || !copy_into(*dest, address, it->second)) {
        log_message("401 Internal error: unable to allocate memory when reloading NAT pools");
      }
      // Quiet, because the allocation has either moved or been reported above.
      end_allocation(old, from, it, true);
    }
  }
}

void nat_local_pool_free(nat_pool* pool) {
  delete pool->local;
  pool->local = nullptr;
}

int nat_local_count(const nat_pool* pool) {
  return pool->local ? static_cast<int>(pool->local->by_address.size()) : 0;
}

void nat_local_dump(FILE* out, const nat_pool* pool) {
  if (!pool->local) return;
  // The map is keyed in host order, so the lines come out in ascending address order.
  for (const auto& [address, a] : pool->local->by_address) {
    fprintf(out, "        %s", dotted(a.key.client).text);
    if (a.key.interface_address) fprintf(out, "@%s", dotted(a.key.interface_address).text);
    if (a.key.gateway || a.key.tunnel_id) {
      const tunnel_handle t{0, a.key.tunnel_id, a.key.gateway};
      char tunnel[TUNHNDL_TEXT_SIZE];
      fprintf(out, ":%s", tunhndl_format(tunnel, &t, sizeof tunnel));
    }
    fprintf(out, " -> %s\n", dotted(htonl(address)).text);
  }
}
