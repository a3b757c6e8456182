// Name lookup cache: every name-to-address and address-to-name lookup of the
// system goes through this process-wide cache in front of gethostbyname and
// gethostbyaddr.  Answers and failures are kept for configurable lifetimes
// ("resolver.cache_*" keys), slow lookups are reported, and a name's
// addresses marked bad are handed out last.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// Forward entry, keyed by its name (case-insensitive).
struct netdb_cache_entry {
  char* name;
  uint16_t addr_count;  // allocated addresses
  uint16_t good_count;  // the first good_count addresses are the usable ones
  in_addr_t* addrs;     // network byte order; null when the name did not resolve
  time_t expires;
  time_t bad_expires;  // 12 hours after the first address of the bad list was marked
  uint16_t bad_count;
  in_addr_t* bad;
  netdb_cache_entry* purge_next;
};

// Reverse entry, keyed by its address.
struct netdb_reverse_entry {
  char* name;  // null when the lookup failed
  in_addr_t addr;
  time_t expires;
  netdb_reverse_entry* purge_next;
};

// Up to room addresses of the name (network byte order); the number stored,
// 0 when it does not resolve.  A dotted address is returned as it is,
// without the cache; an empty or null name gives 0.
int netdb_cache_byname(const char* name, in_addr_t* addrs, int room);

// 1 with the address's host name copied (cut to size - 1 characters), 0
// when the address has no name.
int netdb_cache_byaddr(const in_addr_t* addr, char* name, size_t size);

// 1 with the name copied when the address's name resolves back to a list
// that holds the address; else 0 (with a 310 message when a name was found).
int netdb_verify_reverse(const in_addr_t* addr, char* name, size_t size);

// Reads the seven keys (the first lookup does it too).
void netdb_cache_config();

// Marks an address of a cached name bad for 12 hours: it moves behind the
// good ones.  1 when it was already marked or has just been moved, 0 when it
// was not among the good ones or marking it left none good (then all are
// good again).
int netdb_cache_mark_bad(const char* name, in_addr_t addr);

// Test seam: forgets every entry and the settings read.
void netdb_cache_reset();
